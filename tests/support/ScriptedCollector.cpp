#include "support/ScriptedCollector.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/Sandbox.h"

namespace {

// Reads the flat JSON objects the collector writes: string and number values.
std::map<std::string, std::string> ParseFlatObject(const std::string& line) {
    std::map<std::string, std::string> fields;
    // The lambdas share this index and move it forward. For {"fn": "x", "arg": 5} the first round
    // stores fn as x, the second stores arg as the text 5 and stops at the closing brace.
    size_t pos = 0;
    auto skip = [&]() {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == ',' || line[pos] == '{' || line[pos] == '}'))
            ++pos;
    };
    auto readString = [&]() {
        std::string text;
        ++pos;  // opening quote
        while (pos < line.size() && line[pos] != '"') {
            // The backslash is dropped and the next character taken as it is, so an escaped quote
            // does not end the string.
            if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
            text += line[pos++];
        }
        ++pos;  // closing quote
        return text;
    };
    // Ends at the first thing that is not a quoted key and returns the fields read so far.
    for (skip(); pos < line.size() && line[pos] == '"'; skip()) {
        std::string key = readString();
        while (pos < line.size() && (line[pos] == ':' || line[pos] == ' ')) ++pos;
        if (pos < line.size() && line[pos] == '"') {
            fields[key] = readString();
        } else {
            // A bare value such as a number or null is kept as raw text up to the next comma or
            // brace, so nested arrays and objects are not supported.
            size_t end = line.find_first_of(",}", pos);
            fields[key] = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? line.size() : end;
        }
    }
    return fields;
}

// A missing key, an empty text and null all give the fallback.
long long Number(const std::map<std::string, std::string>& fields, const std::string& key, long long fallback) {
    auto it = fields.find(key);
    if (it == fields.end() || it->second.empty() || it->second == "null") return fallback;
    return std::strtoll(it->second.c_str(), nullptr, 10);
}

}  // namespace

ScriptedCollector::ScriptedCollector(const Sandbox& sandbox, bool install) : m_dir(sandbox.qmxDir() + "/bin") {
    MakeDirs(m_dir);
    if (install) {
        std::string source = std::string(QMX_SOURCE_DIR) + "/tests/collector/qmxsmsrv.py";
        bool exists = false;
        std::string module = ReadWholeFile(source, &exists);
        if (!exists) throw std::runtime_error("cannot read the scripted collector " + source);
        WriteWholeFile(m_dir + "/qmxsmsrv.py", module);
        // Its get_iml_changes cuts the list with the reference subset.
        const std::string subset = std::string(QMX_SOURCE_DIR) + "/tests/support/iml_subset.py";
        WriteWholeFile(m_dir + "/iml_subset.py", ReadWholeFile(subset, &exists));
        if (!exists) throw std::runtime_error("cannot read " + subset);
    }
}

void ScriptedCollector::setAnswers(const std::string& function, const std::string& answersJson) {
    m_answers[function] = answersJson;
    rewrite();
}

void ScriptedCollector::rewrite() {
    // The serial rises with each rewrite, so the script text changes even when the same answers
    // are set again.
    std::string json = "{\"_serial\": " + std::to_string(++m_serial);
    for (const auto& answer : m_answers) json += ",\n " + Quote(answer.first) + ": " + answer.second;
    json += "}\n";
    writeScript(json);
}

// Leaves m_answers alone, so a later setAnswers replaces this text with the remembered lists.
void ScriptedCollector::writeScript(const std::string& json) {
    // A new file renamed over the old one: the collector never reads half a script.
    std::string path = scriptPath();
    // The temporary file lies beside the script, because rename is atomic only within one file
    // system.
    std::string temporary = path + ".new";
    WriteWholeFile(temporary, json);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error("rename " + temporary + " to " + path + ": " + std::strerror(errno));
}

std::string ScriptedCollector::callLog() const { return ReadWholeFile(callLogPath()); }

std::vector<CollectorCall> ScriptedCollector::calls() const {
    std::vector<CollectorCall> result;
    std::istringstream in(callLog());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto fields = ParseFlatObject(line);
        CollectorCall call;
        call.function = fields["fn"];
        // count tells a logged argument from a missing one, which the number cannot: a null
        // argument and no argument both become 0 on the next line.
        call.hasArgument = fields.count("arg") != 0;
        call.argument = Number(fields, "arg", 0);
        call.cred0Length = static_cast<long>(Number(fields, "cred0_len", -1));
        call.cred1Length = static_cast<long>(Number(fields, "cred1_len", -1));
        call.cred0Sha = fields["cred0_sha"];
        call.cred1Sha = fields["cred1_sha"];
        call.line = line;
        result.push_back(call);
    }
    return result;
}

std::vector<CollectorCall> ScriptedCollector::calls(const std::string& function) const {
    std::vector<CollectorCall> result;
    for (auto& call : calls())
        if (call.function == function) result.push_back(call);
    return result;
}

void ScriptedCollector::clearCalls() const { ::unlink(callLogPath().c_str()); }

std::string ScriptedCollector::Quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string ScriptedCollector::Answer(int status, const std::string& valueJson) {
    return "{\"status\": " + std::to_string(status) + ", \"value\": " + valueJson + "}";
}

std::string ScriptedCollector::TextAnswer(int status, const std::string& text) { return Answer(status, Quote(text)); }

std::string ScriptedCollector::Py(const std::string& expression) { return "{\"py\": " + Quote(expression) + "}"; }

// Puts the sleep member in front of the existing ones by cutting the text after its first brace:
// 1.5 and {"status": 200, "value": 1} give {"sleep": 1.5, "status": 200, "value": 1}. The object
// needs at least one member, or a comma would be left hanging.
std::string ScriptedCollector::Late(double seconds, const std::string& answerObjectJson) {
    size_t brace = answerObjectJson.find('{');
    if (brace == std::string::npos) throw std::invalid_argument("a late answer must be a JSON object");
    std::ostringstream out;
    out << "{\"sleep\": " << seconds << ", " << answerObjectJson.substr(brace + 1);
    return out.str();
}

std::string ScriptedCollector::List(const std::vector<std::string>& answers) {
    std::string json = "[";
    for (size_t i = 0; i < answers.size(); ++i) json += (i ? ", " : "") + answers[i];
    return json + "]";
}

std::string ScriptedCollector::ImlEntryJson(const ImlEntry& entry) {
    // The values are finished JSON text, which is why strings go through Quote and numbers do not.
    std::map<std::string, std::string> fields = {
        {"EventNumber", std::to_string(entry.eventNumber)},
        {"Class", std::to_string(entry.eventClass)},
        {"Code", std::to_string(entry.eventCode)},
        {"Repaired", std::to_string(entry.repaired)},
        {"Severity", Quote(entry.severity)},
        {"Created", Quote(entry.created)},
        {"Updated", Quote(entry.updated)},
        {"Message", Quote(entry.message)},
        {"RecommendedAction", Quote(entry.recommendedAction)},
    };
    // Raw text goes in unquoted and may also add a key that the entry does not have by default.
    for (const auto& raw : entry.raw) fields[raw.first] = raw.second;
    std::string json = "{";
    bool first = true;
    for (const auto& field : fields) {
        // Checked last, so a key listed in both `raw` and `omit` is left out.
        if (entry.omit.count(field.first)) continue;
        json += (first ? "" : ", ") + Quote(field.first) + ": " + field.second;
        first = false;
    }
    return json + "}";
}

std::string ScriptedCollector::ImlList(const std::vector<ImlEntry>& entries) {
    std::vector<std::string> items;
    for (const auto& entry : entries) items.push_back(ImlEntryJson(entry));
    return List(items);
}

std::string ScriptedCollector::ImlAnswer(int status, const std::vector<ImlEntry>& entries) {
    return Answer(status, ImlList(entries));
}
