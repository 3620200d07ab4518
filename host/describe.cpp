// Formatting of the unit descriptions for people: plain text for the
// terminal, Markdown for docs/units.md.
#include "host/describe.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace host {
namespace {

using Row = std::vector<std::string>;

std::string defaultText(const InputDesc& in) {
    if (in.repeat) return "any number";
    if (!in.defaultValue) return "required";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", *in.defaultValue);
    return buf;
}

std::string readText(const std::string& read) {
    std::string s = read;
    std::replace(s.begin(), s.end(), '-', ' ');
    return s;
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
    return s;
}

// A message as printed, its control characters shown as escapes.
std::string visible(const std::string& text) {
    std::string s;
    for (char c : text) {
        if (c == '\n')
            s += "\\n";
        else if (c == '\t')
            s += "\\t";
        else
            s += c;
    }
    return s;
}

std::string verbosityText(const MessageDesc& m) {
    return m.verbosity ? "verbosity >= " + std::to_string(*m.verbosity) : "always";
}

// ---- plain text ----------------------------------------------------------------

// Columns padded to their widest cell; the last column runs free.
std::string textTable(const std::vector<Row>& rows) {
    std::vector<size_t> width;
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) {
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], r[i].size());
        }
    std::string out;
    for (const auto& r : rows) {
        std::string line = " ";
        for (size_t i = 0; i < r.size(); ++i) {
            line += " " + r[i];
            if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 1, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

std::vector<Row> inputRows(const UnitDesc& u) {
    std::vector<Row> rows = {{"#", "input", "unit", "read", "range", "default", "meaning"}};
    for (size_t i = 0; i < u.inputs.size(); ++i) {
        const auto& in = u.inputs[i];
        rows.push_back({std::to_string(i) + (in.repeat ? "..." : ""), in.name, in.unit.empty() ? "-" : in.unit,
                        readText(in.read), in.range, defaultText(in), in.meaning});
    }
    return rows;
}

// ---- Markdown ------------------------------------------------------------------

std::string cell(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

std::string mdTable(const std::vector<Row>& rows) {
    std::string out;
    for (size_t r = 0; r < rows.size(); ++r) {
        out += "|";
        for (const auto& c : rows[r]) out += " " + (c.empty() ? std::string() : cell(c)) + " |";
        out += "\n";
        if (r == 0) {
            out += "|";
            for (size_t i = 0; i < rows[0].size(); ++i) out += " --- |";
            out += "\n";
        }
    }
    return out;
}

std::string code(const std::string& s) { return s.empty() ? "" : "`" + s + "`"; }

std::string mdUnit(const UnitDesc& u) {
    std::string out = "### " + u.name + "\n\n" + u.summary + "\n\nRates: " + joined(u.rates, ", ") + ".\n\n";
    if (u.inputs.empty()) {
        out += "Inputs: none.\n\n";
    } else {
        std::vector<Row> rows = {{"#", "input", "meaning", "unit", "read", "range", "default"}};
        for (size_t i = 0; i < u.inputs.size(); ++i) {
            const auto& in = u.inputs[i];
            rows.push_back({std::to_string(i) + (in.repeat ? "..." : ""), code(in.name), in.meaning, in.unit,
                            readText(in.read) + (in.warnIfControl ? " (a signal)" : ""), in.range, defaultText(in)});
        }
        out += mdTable(rows) + "\n";
    }
    if (!u.params.empty()) {
        std::vector<Row> rows = {{"param", "meaning", "unit", "default"}};
        for (const auto& p : u.params)
            rows.push_back({code(p.name), p.meaning, p.unit, p.defaultText.empty() ? "none" : p.defaultText});
        out += mdTable(rows) + "\n";
    }
    std::vector<Row> outputs = {{"#", "output", "meaning"}};
    for (size_t i = 0; i < u.outputs.size(); ++i)
        outputs.push_back({std::to_string(i), code(u.outputs[i].name), u.outputs[i].meaning});
    if (u.outputs.empty() && u.outputsRepeat.empty()) out += "Outputs: none.\n\n";
    if (!u.outputs.empty()) out += mdTable(outputs) + "\n";
    if (!u.outputsRepeat.empty()) out += "Outputs: " + u.outputsRepeat + ".\n\n";
    for (const auto& c : u.commands) {
        std::string args;
        for (const auto& a : c.args) args += (args.empty() ? "" : ", ") + code(a.name) + " (" + a.type + ", " + a.meaning + ")";
        out += "Command " + code(c.name) + ": " + c.meaning + (args.empty() ? "" : " Arguments: " + args + ".") + "\n\n";
    }
    if (!u.messages.empty()) {
        std::vector<Row> rows = {{"message", "printed", "when"}};
        for (const auto& m : u.messages) rows.push_back({code(visible(m.text)), verbosityText(m), m.when});
        out += mdTable(rows) + "\n";
    }
    for (const auto& n : u.notes) out += "- " + n + "\n";
    if (!u.notes.empty()) out += "\n";
    if (!u.example.empty()) out += "Example: [" + u.example + "](../" + u.example + ")\n\n";
    return out;
}

std::string libraryTitle(const std::string& lib) { return lib == "host" ? "host (the renderer's own types)" : lib; }

}  // namespace

std::string describeOverview(const Catalogue& c) {
    std::string out;
    for (const auto& lib : c.libraries) {
        out += libraryTitle(lib) + "\n";
        std::vector<Row> rows;
        for (const auto* u : c.ofLibrary(lib)) rows.push_back({u->name, u->summary});
        out += textTable(rows);
    }
    return out;
}

std::string describeUnit(const UnitDesc& u) {
    std::string out = u.name + (u.library == "host" ? " (host type)" : " (library " + u.library + ")") + "\n  " + u.summary + "\n\nRates: " +
                      joined(u.rates, ", ") + "\n\n";
    out += u.inputs.empty() ? "Inputs: none\n" : "Inputs\n" + textTable(inputRows(u));
    if (!u.params.empty()) {
        std::vector<Row> rows = {{"param", "unit", "default", "meaning"}};
        for (const auto& p : u.params)
            rows.push_back({p.name, p.unit.empty() ? "-" : p.unit, p.defaultText.empty() ? "none" : p.defaultText,
                            p.meaning});
        out += "\nParams\n" + textTable(rows);
    }
    std::vector<Row> outputs;
    for (size_t i = 0; i < u.outputs.size(); ++i) outputs.push_back({std::to_string(i), u.outputs[i].name, u.outputs[i].meaning});
    out += outputs.empty() && u.outputsRepeat.empty() ? "\nOutputs: none\n" : "\nOutputs\n" + textTable(outputs);
    if (!u.outputsRepeat.empty()) out += "  " + u.outputsRepeat + "\n";
    for (const auto& c : u.commands) {
        out += "\nCommand \"" + c.name + "\": " + c.meaning + "\n";
        for (const auto& a : c.args) out += "    " + a.name + " (" + a.type + "): " + a.meaning + "\n";
    }
    if (!u.messages.empty()) {
        out += "\nMessages\n";
        for (const auto& m : u.messages) out += "  \"" + visible(m.text) + "\"\n    " + verbosityText(m) + ": " + m.when + "\n";
    }
    if (!u.notes.empty()) {
        out += "\nNotes\n";
        for (const auto& n : u.notes) out += "  - " + n + "\n";
    }
    if (!u.example.empty()) out += "\nExample: " + u.example + "\n";
    return out;
}

std::string referencePage(const Catalogue& c) {
    std::string out =
        "# Unit reference\n\n"
        "Generated from `plugins/<library>/units.json` and `host/host_units.json` by "
        "`cmake --build build --target units-doc`; do not edit by hand. The same descriptions are printed by "
        "`ugen-render --describe [NAME]`. \"read\" tells when the unit looks at an input: per sample, once per "
        "block (its first sample), only at construction, per sample when its wire is audio rate, as a trigger "
        "(rising edges found per sample), or by pulling a demand-rate unit. Inputs marked \"(a signal)\" are "
        "meant for audio-rate signals; the renderer warns when a control-rate unit feeds one.\n\n";
    for (const auto& lib : c.libraries) {
        out += "- [" + libraryTitle(lib) + "](#" + lib + "):";
        for (const auto* u : c.ofLibrary(lib)) out += " [" + u->name + "](#" + [&] {
            std::string a = u->name;
            std::transform(a.begin(), a.end(), a.begin(), [](unsigned char ch) { return std::tolower(ch); });
            return a;
        }() + ")";
        out += "\n";
    }
    out += "\n";
    for (const auto& lib : c.libraries) {
        out += "## " + lib + "\n\n";
        if (lib == "host") out += "The renderer's own types, set up with `params` in the patch.\n\n";
        for (const auto* u : c.ofLibrary(lib)) out += mdUnit(*u);
    }
    while (out.size() > 1 && out[out.size() - 2] == '\n') out.pop_back();
    return out;
}

}  // namespace host
