// Reading a patch written as several graphs: the graphs are laid out as one
// list of units named "graph/unit" (and one list of local buffers), read by
// the units reader, then the steps are checked or derived from the reads
// between graphs. Places in messages are those of the patch as written.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "host/descriptions.h"
#include "host/render/patch.h"
#include "host/splitmix.h"

using nlohmann::json;

namespace render {
namespace {

// Every patch error is thrown as "where: why", with the place as it was written in the patch.
[[noreturn]] void fail(const std::string& where, const std::string& why) { throw PatchError(where + ": " + why); }

std::string graphQuoted(const std::string& s) {
    std::string q = "\"";
    // Control characters and DEL become '?' so that a quoted name cannot break a message's line.
    // Bytes of 0x80 and above are kept.
    for (char c : s) q += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return q + "\"";
}

// For example at("units", 3) gives "units[3]".
std::string at(const std::string& list, size_t i) { return list + "[" + std::to_string(i) + "]"; }

// Where each entry of the laid-out lists came from.
struct Layout {
    std::vector<std::string> names;      // per graph
    std::vector<int> unitGraph;          // per laid-out unit
    std::vector<size_t> unitIndex;       // per laid-out unit: its index in its graph
    std::vector<int> bufferGraph;        // per laid-out local buffer
    std::vector<size_t> bufferIndex;
    // Maps each graph name to its index. It is filled one graph at a time, so checkGraphName finds
    // duplicates among the graphs before it.
    std::map<std::string, int> byName;
    // These point into the patch document, which must outlive the Layout.
    std::vector<const json*> states;     // per graph: its randomState, or null
    std::vector<std::string> warnings;
};

// For example, laid-out unit 5 that came from graph 1 at index 2 gives "graphs[1].units[2]".
std::string unitPlace(const Layout& l, size_t u) {
    return at("graphs", static_cast<size_t>(l.unitGraph[u])) + "." + at("units", l.unitIndex[u]);
}

// "units[12]..." as "graphs[2].units[3]..." (and the same for local buffers).
std::string placeAsWritten(const Layout& l, const std::string& message) {
    // Only a place at the start of a message is rewritten. For example "units[4].inputs[0]: ..."
    // becomes "graphs[1].units[0].inputs[0]: ..." when laid-out unit 4 is graph 1's first unit. An
    // index past the layout leaves the message as it is.
    static const std::regex lead(R"(^(units|localBuffers)\[(\d+)\])");
    std::smatch m;
    if (!std::regex_search(message, m, lead)) return message;
    const size_t i = std::stoul(m[2].str());
    std::string place;
    if (m[1] == "units" && i < l.unitGraph.size())
        place = unitPlace(l, i);
    else if (m[1] == "localBuffers" && i < l.bufferGraph.size())
        place = at("graphs", static_cast<size_t>(l.bufferGraph[i])) + "." + at("localBuffers", l.bufferIndex[i]);
    else
        return message;
    return place + message.substr(static_cast<size_t>(m.length(0)));
}

// The checks run in order: present, a string, not empty, no separator or control character, not a
// duplicate. '/' and ':' are refused because references use them, as in "left/osc:1". The caller
// adds the name to byName afterwards.
void checkGraphName(const json& g, const std::string& where, const Layout& l, std::string& name) {
    const json* n = g.contains("name") ? &g["name"] : nullptr;
    if (!n) fail(where + ".name", "missing (units of other graphs and the order name it)");
    if (!n->is_string()) fail(where + ".name", "expected a string");
    name = n->get<std::string>();
    if (name.empty()) fail(where + ".name", "must not be empty");
    for (char c : name) {
        if (c == '/' || c == ':') fail(where + ".name", graphQuoted(name) + " contains '" + std::string(1, c) + "', which separates names");
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fail(where + ".name", "contains a control character");
    }
    if (auto it = l.byName.find(name); it != l.byName.end())
        fail(where + ".name", "duplicate graph name " + graphQuoted(name) + " (also " + at("graphs", static_cast<size_t>(it->second)) + ")");
}

// A reference inside a graph names a unit of the same graph unless it
// carries a graph name ("left/osc:1").
json localRef(const json& v, const std::string& graph) {
    // Non-strings, number words and references that already carry a graph name pass unchanged. For
    // example, in graph "left" the reference "osc:1" becomes "left/osc:1".
    if (!v.is_string()) return v;
    const std::string ref = v.get<std::string>();
    if (numberWord(ref) || ref.find('/') != std::string::npos) return v;
    return graph + "/" + ref;
}

json layOutUnit(const json& u, const std::string& graph, size_t j, const std::string& where) {
    // The entry is passed on unchanged so that parseUnitsPatch reports the error. placeAsWritten
    // then turns its place back into the graph's.
    if (!u.is_object()) return u;  // the units reader names what is wrong
    json out = u;
    // An unnamed unit is named by its index within its own graph, so the third unit of "left"
    // becomes "left/u2". This matches how findUnit names it.
    std::string name = "u" + std::to_string(j);
    if (u.contains("name")) {
        if (!u["name"].is_string()) fail(where + ".name", "expected a string");
        name = u["name"].get<std::string>();
        if (name.find('/') != std::string::npos)
            fail(where + ".name", graphQuoted(name) + " contains '/', which separates a graph name from a unit name");
    }
    out["name"] = graph + "/" + name;
    // Inputs are rewritten in both forms: each element of a list, or each value of an object keyed
    // by input name.
    if (u.contains("inputs")) {
        json& in = out["inputs"];
        if (in.is_array())
            for (auto& v : in) v = localRef(v, graph);
        else if (in.is_object())
            for (auto it = in.begin(); it != in.end(); ++it) it.value() = localRef(it.value(), graph);
    }
    return out;
}

// From outside the graphs (record, commands) a unit is "graph/unit": a
// plain name is refused with that hint rather than as an unknown unit.
void checkOutsideNames(const json& doc) {
    // Only a string without a slash is refused here. Other kinds of value are left for the units
    // reader to judge.
    const auto check = [](const json& v, const std::string& where) {
        if (v.is_string() && v.get<std::string>().find('/') == std::string::npos)
            fail(where, "the patch has graphs: name the unit as \"graph/unit\", not " + graphQuoted(v.get<std::string>()));
    };
    if (doc.contains("record") && doc["record"].is_array())
        for (size_t i = 0; i < doc["record"].size(); ++i) check(doc["record"][i], at("record", i));
    if (doc.contains("commands") && doc["commands"].is_array())
        for (size_t i = 0; i < doc["commands"].size(); ++i)
            if (doc["commands"][i].is_object() && doc["commands"][i].contains("unit"))
                check(doc["commands"][i]["unit"], at("commands", i) + ".unit");
}

// The patch with its graphs laid out as one list of units and local buffers.
json layOut(const json& doc, Layout& l) {
    const json& graphs = doc["graphs"];
    if (doc.contains("units")) fail("graphs", "give either units or graphs, not both");
    if (doc.contains("localBuffers")) fail("localBuffers", "local buffers belong to a graph (graphs[i].localBuffers)");
    if (!graphs.is_array()) fail("graphs", "expected a list of graphs");
    if (graphs.empty()) fail("graphs", "the patch has no graphs");
    if (graphs.size() > static_cast<size_t>(kMaxGraphs)) fail("graphs", "too many graphs (at most " + std::to_string(kMaxGraphs) + ")");
    // The copy keeps every other top-level field, such as record and commands. Only graphs and
    // order are removed, since the units reader does not take them.
    json flat = doc;
    flat.erase("graphs");
    flat.erase("order");
    flat["units"] = json::array();
    json locals = json::array();
    for (size_t g = 0; g < graphs.size(); ++g) {
        const std::string where = at("graphs", g);
        const json& gr = graphs[g];
        if (!gr.is_object()) fail(where, "expected an object with a name and units");
        // An unknown field in a graph is only warned about, not refused.
        for (auto it = gr.begin(); it != gr.end(); ++it)
            if (it.key() != "name" && it.key() != "units" && it.key() != "randomState" && it.key() != "localBuffers")
                l.warnings.push_back(where + "." + it.key() + ": unknown field, ignored");
        std::string name;
        checkGraphName(gr, where, l, name);
        // The name is added only after checkGraphName, so a duplicate is compared against earlier
        // graphs only.
        l.byName.emplace(name, static_cast<int>(g));
        l.names.push_back(name);
        l.states.push_back(gr.contains("randomState") ? &gr["randomState"] : nullptr);
        if (!gr.contains("units")) fail(where + ".units", "missing (an empty list for a graph of no units)");
        if (!gr["units"].is_array()) fail(where + ".units", "expected a list");
        // unitGraph and unitIndex grow in step with flat["units"], so laid-out index i maps back
        // to where the unit was written.
        for (size_t j = 0; j < gr["units"].size(); ++j) {
            flat["units"].push_back(layOutUnit(gr["units"][j], name, j, where + "." + at("units", j)));
            l.unitGraph.push_back(static_cast<int>(g));
            l.unitIndex.push_back(j);
        }
        if (gr.contains("localBuffers")) {
            if (!gr["localBuffers"].is_array()) fail(where + ".localBuffers", "expected a list");
            for (size_t j = 0; j < gr["localBuffers"].size(); ++j) {
                // Local buffers are laid out in graph order. bufferGraph records which graph owns
                // each one, so that parseGraphsPatch can hand them back after parsing.
                locals.push_back(gr["localBuffers"][j]);
                l.bufferGraph.push_back(static_cast<int>(g));
                l.bufferIndex.push_back(j);
            }
        }
    }
    // A single graph may have no units, but if every graph is empty the patch is refused.
    if (flat["units"].empty()) fail("graphs", "the patch has no units");
    if (!locals.empty()) flat["localBuffers"] = std::move(locals);
    // The original document is checked, because its record and commands refer to units across the
    // graphs.
    checkOutsideNames(doc);
    return flat;
}

// ---- random states ----------------------------------------------------------------

// The generator needs s1 >= 2, s2 >= 8 and s3 >= 16 to be more than a
// constant; a derived word below that is moved up.
uint32_t validWord(uint64_t z, uint32_t least) {
    // The high 32 bits are taken, and a word below `least` has `least` added to it. For example
    // w=5 with least=8 gives 13. The result is at least `least`, and it stays below 2 x least, so
    // it cannot overflow.
    const auto w = static_cast<uint32_t>(z >> 32);
    return w < least ? w + least : w;
}

// Graph 0 keeps the patch's state (so a patch of one graph runs as the same
// patch written with units); graph g > 0 gets three words of a splitmix64
// sequence seeded from the patch's state and g.
::RandomState derivedState(const ::RandomState& patch, size_t g) {
    if (g == 0) return patch;
    // The seed mixes all three of the patch's words and the graph index g. Different values of g
    // therefore give different sequences for s1, s2 and s3, which are drawn in that order.
    uint64_t x = (static_cast<uint64_t>(patch.s1) << 32 | patch.s2) ^ (static_cast<uint64_t>(patch.s3) * 0xD1B54A32D192ED03ull) ^
                 (static_cast<uint64_t>(g) * host::kGoldenGamma);
    ::RandomState r;
    r.s1 = validWord(host::splitmix64(x), 2);
    r.s2 = validWord(host::splitmix64(x), 8);
    r.s3 = validWord(host::splitmix64(x), 16);
    return r;
}

::RandomState givenState(const json& v, const std::string& where) {
    // A given state must be exactly three whole numbers, each within 32 bits and at least 2, 8 and
    // 16 in turn. It is taken as written, even if another graph has the same state.
    if (!v.is_array() || v.size() != 3) fail(where, "expected 3 words (s1, s2, s3)");
    uint32_t w[3];
    const uint32_t least[3] = {2, 8, 16};
    for (size_t k = 0; k < 3; ++k) {
        const json& x = v[k];
        // A fractional number such as 3.0 fails is_number_integer, so it is refused.
        if (!x.is_number_integer() || x.get<long long>() < 0 || x.get<long long>() > UINT32_MAX)
            fail(at(where, k), "expected a whole number from 0 to 4294967295");
        w[k] = static_cast<uint32_t>(x.get<long long>());
        if (w[k] < least[k]) fail(at(where, k), "must be at least " + std::to_string(least[k]) + " (a smaller word leaves the generator stuck)");
    }
    return {w[0], w[1], w[2]};
}

// Graph 0 without a randomState gets the patch's own state. If a derived state matches one already
// taken, the seed index is moved to g + bump x n. With 3 graphs, graph 1 would try 4, then 7, and
// so on; these indices are never a real graph's, so the bumped seed cannot equal another graph's
// seed.
void assignStates(Patch& patch, const Layout& l) {
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> taken;
    for (size_t g = 0; g < l.names.size(); ++g) {
        ::RandomState r = l.states[g] ? givenState(*l.states[g], at("graphs", g) + ".randomState")
                                          : derivedState(patch.options.randomState, g);
        // A derived state never repeats another graph's.
        for (size_t bump = 1; !l.states[g] && taken.count({r.s1, r.s2, r.s3}); ++bump)
            r = derivedState(patch.options.randomState, g + bump * l.names.size());
        taken.insert({r.s1, r.s2, r.s3});
        patch.graphs[g].randomState = r;
    }
    // The patch's state becomes graph 0's state, so a randomState given on graph 0 replaces the
    // patch's state.
    patch.options.randomState = patch.graphs[0].randomState;
}

// ---- reads between graphs ------------------------------------------------------------

// Graph `from` must run in an earlier step than graph `to`: the unit at
// `where` reads what `what` describes.
struct Read {
    // These are indices into Layout::names. The reader `to` must run in a strictly later step than
    // `from`.
    int from, to;
    std::string where, what;
};

// A constant buffer-number input, as the units read it (below 0 counts as 0).
long long bufferNumberOf(float v) { return v > 0 && std::isfinite(v) ? static_cast<long long>(v) : 0; }

// Two kinds of read are found. The first is an input wired to a unit of another graph. The second
// is a constant buffer-number input whose world buffer an fft unit of another graph writes. When
// several fft units use the same buffer, only the first is kept as its writer.
std::vector<Read> readsBetweenGraphs(const Patch& patch, const Layout& l) {
    std::vector<Read> reads;
    std::map<long long, size_t> fftWriter;  // world buffer -> the fft unit that writes it
    for (size_t i = 0; i < patch.units.size(); ++i)
        if (patch.units[i].type == "fft") fftWriter.emplace(static_cast<long long>(host::paramNumber(patch.units[i].params, "buffer", 0)), i);
    for (size_t i = 0; i < patch.units.size(); ++i) {
        const UnitDef& u = patch.units[i];
        const auto desc = host::loadedDescription(u.type);
        for (size_t k = 0; k < u.inputs.size(); ++k) {
            const host::Input& in = u.inputs[k];
            const std::string where = unitPlace(l, i) + "." + at("inputs", k);
            if (in.unit >= 0) {
                const UnitDef& p = patch.units[static_cast<size_t>(in.unit)];
                if (p.graph == u.graph) continue;
                // A demand-rate unit in another graph is refused outright rather than ordered,
                // because pulling it would run that graph's unit on this graph's thread.
                if (p.rate == host::Rate::Demand)
                    fail(where, "reads " + graphQuoted(p.name) + ", a demand-rate unit of another graph (a pull would run that graph's unit on this graph's thread)");
                reads.push_back({p.graph, u.graph, where,
                                 "reads " + graphQuoted(p.name) + " of graph " + graphQuoted(l.names[static_cast<size_t>(p.graph)])});
                continue;
            }
            // Constant inputs beyond the description's last input use that last input's
            // description. Such an input counts only if the last input repeats. For example, with
            // two described inputs of which the second repeats as "buffer", input 4 is checked as
            // a buffer.
            if (!desc || desc->inputs.empty()) continue;
            const auto& d = desc->inputs[std::min(k, desc->inputs.size() - 1)];
            if (d.unit != "buffer" || (k >= desc->inputs.size() && !d.repeat)) continue;
            auto w = fftWriter.find(bufferNumberOf(in.value));
            if (w == fftWriter.end() || patch.units[w->second].graph == u.graph) continue;
            reads.push_back({patch.units[w->second].graph, u.graph, where,
                             "reads world buffer " + std::to_string(w->first) + ", which " + graphQuoted(patch.units[w->second].name) +
                                 " (" + unitPlace(l, w->second) + ", fft) writes in graph " +
                                 graphQuoted(l.names[static_cast<size_t>(patch.units[w->second].graph)])});
        }
    }
    return reads;
}

// ---- steps ---------------------------------------------------------------------------------

std::vector<std::vector<int>> stepsFromOrder(const json& order, const Layout& l) {
    // Each entry of order is one step. It is either a graph name, or a non-empty list of names
    // that run together. Every graph must appear exactly once.
    if (!order.is_array()) fail("order", "expected a list of steps (a graph name, or a list of graph names)");
    std::vector<std::vector<int>> steps;
    std::map<int, size_t> stepOf;
    auto take = [&](const json& v, const std::string& where) {
        if (!v.is_string()) fail(where, "expected a graph name");
        auto it = l.byName.find(v.get<std::string>());
        if (it == l.byName.end()) fail(where, "no graph named " + graphQuoted(v.get<std::string>()));
        if (auto s = stepOf.find(it->second); s != stepOf.end())
            fail(where, "graph " + graphQuoted(it->first) + " is already in " + at("order", s->second));
        // The step was emplaced before take ran, so size()-1 is the index of the current step.
        stepOf[it->second] = steps.size() - 1;
        steps.back().push_back(it->second);
    };
    for (size_t s = 0; s < order.size(); ++s) {
        steps.emplace_back();
        const json& step = order[s];
        if (step.is_array()) {
            if (step.empty()) fail(at("order", s), "an empty step");
            for (size_t k = 0; k < step.size(); ++k) take(step[k], at(at("order", s), k));
        } else {
            take(step, at("order", s));
        }
    }
    for (size_t g = 0; g < l.names.size(); ++g)
        if (!stepOf.count(static_cast<int>(g))) fail("order", "graph " + graphQuoted(l.names[g]) + " is in no step (it would never run)");
    return steps;
}

// Graphs that read nothing from others first, all together; then those
// reading only them; and so on.
std::vector<std::vector<int>> derivedSteps(const std::vector<Read>& reads, const Layout& l) {
    // Depth first, each graph's level is 0 if it reads nothing, else one more than the highest
    // level among the graphs it reads. For example, if C reads B and B reads A, the levels are 0,
    // 1 and 2, giving steps [A], [B], [C]. Reaching a graph still on the path (state 1) means the
    // graphs read each other in a cycle.
    const size_t n = l.names.size();
    std::vector<std::vector<const Read*>> readsOf(n);
    for (const auto& r : reads) readsOf[static_cast<size_t>(r.to)].push_back(&r);
    std::vector<int> level(n, -1), state(n, 0);  // state: 0 new, 1 on the path, 2 done
    std::function<int(size_t)> levelOf = [&](size_t g) -> int {
        if (state[g] == 2) return level[g];
        if (state[g] == 1) return -1;
        state[g] = 1;
        int lv = 0;
        for (const Read* r : readsOf[g]) {
            const int before = levelOf(static_cast<size_t>(r->from));
            if (before < 0)
                fail(r->where, r->what + ", which needs this graph first: the graphs read each other in a cycle");
            lv = std::max(lv, before + 1);
        }
        state[g] = 2;
        return level[g] = lv;
    };
    std::vector<std::vector<int>> steps;
    for (size_t g = 0; g < n; ++g) {
        const int lv = levelOf(g);
        // No step is ever left empty, because a graph at level lv reads some graph at level lv-1.
        // Within a step, graphs keep their list order.
        if (static_cast<size_t>(lv) >= steps.size()) steps.resize(static_cast<size_t>(lv) + 1);
        steps[static_cast<size_t>(lv)].push_back(static_cast<int>(g));
    }
    return steps;
}

// Each read must go from a strictly earlier step, because graphs in the same step run together.
// The first read that breaks this is reported.
void checkReadsAgainstSteps(const std::vector<Read>& reads, const std::vector<std::vector<int>>& steps, const Layout& l) {
    std::vector<size_t> stepOf(l.names.size());
    for (size_t s = 0; s < steps.size(); ++s)
        for (int g : steps[s]) stepOf[static_cast<size_t>(g)] = s;
    for (const auto& r : reads) {
        const size_t from = stepOf[static_cast<size_t>(r.from)], to = stepOf[static_cast<size_t>(r.to)];
        if (from < to) continue;
        fail(r.where, r.what + ", which runs in " +
                          (from == to ? "the same step" : "a later step") + " (" + at("order", from) +
                          "); a graph reads only graphs of earlier steps");
    }
}

}  // namespace

// The graphs are laid out and parsed as one list of units. Errors and warnings have their places
// mapped back to the graphs, and the layout's own warnings come first. Local buffers are then
// returned to their graphs by laid-out index, states are assigned, and steps are taken from order
// or derived. States come after parsing because they start from patch.options.randomState.
Patch parseGraphsPatch(const json& doc, const std::string& patchDir, const Overrides& ov) {
    Layout l;
    const json flat = layOut(doc, l);
    Patch patch;
    try {
        patch = parseUnitsPatch(flat, patchDir, ov, l.unitGraph);
    } catch (const PatchError& e) {
        throw PatchError(placeAsWritten(l, e.what()));
    }
    for (auto& w : patch.warnings) w = placeAsWritten(l, w);
    patch.warnings.insert(patch.warnings.begin(), l.warnings.begin(), l.warnings.end());
    patch.graphs.resize(l.names.size());
    for (size_t g = 0; g < l.names.size(); ++g) patch.graphs[g].name = l.names[g];
    for (size_t b = 0; b < patch.localBuffers.size(); ++b)
        patch.graphs[static_cast<size_t>(l.bufferGraph[b])].localBuffers.push_back(std::move(patch.localBuffers[b]));
    patch.localBuffers.clear();
    assignStates(patch, l);
    const std::vector<Read> reads = readsBetweenGraphs(patch, l);
    // An explicit order is only checked against the reads. Without one, steps are derived and
    // stepsDerived records that they were.
    if (doc.contains("order")) {
        patch.steps = stepsFromOrder(doc["order"], l);
        checkReadsAgainstSteps(reads, patch.steps, l);
    } else {
        patch.steps = derivedSteps(reads, l);
        patch.stepsDerived = true;
    }
    return patch;
}

// For example, steps [[0], [1, 2]] with graphs a, b and c give "a, then [b c]". Only a step of
// several graphs is bracketed.
std::string describeSteps(const Patch& patch) {
    std::string out;
    for (size_t s = 0; s < patch.steps.size(); ++s) {
        out += s ? ", then " : "";
        const bool group = patch.steps[s].size() > 1;
        out += group ? "[" : "";
        for (size_t k = 0; k < patch.steps[s].size(); ++k)
            out += (k ? " " : "") + patch.graphs[static_cast<size_t>(patch.steps[s][k])].name;
        out += group ? "]" : "";
    }
    return out;
}

}  // namespace render
