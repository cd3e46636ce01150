// The scripted collector (tests/collector/qmxsmsrv.py) in a sandbox: installs
// the module into <root>/opt/veq/halvorn/bin, writes its script and reads its
// call log. The script format is described at the top of the module.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

class Sandbox;

// One line of the collector's call log.
struct CollectorCall {
    std::string function;
    bool hasArgument = false;
    long long argument = 0;  // source (get_prodgen) or generation
    long cred0Length = -1;   // -1: not passed
    long cred1Length = -1;
    std::string cred0Sha;  // first 8 hex digits of the SHA-256
    std::string cred1Sha;
    std::string line;  // the raw JSON line
};

class ScriptedCollector {
public:
    // With `install` false the module is not copied, so imports fail.
    explicit ScriptedCollector(const Sandbox& sandbox, bool install = true);

    std::string moduleDir() const { return m_dir; }
    std::string scriptPath() const { return m_dir + "/qmxsmsrv_script.json"; }
    std::string callLogPath() const { return m_dir + "/../log/qmxsmsrv_calls.log"; }

    // Sets the answer list of one function (a JSON array of answers, see
    // List) and rewrites the script; every rewrite starts all answer lists
    // from the beginning.
    void setAnswers(const std::string& function, const std::string& answersJson);
    // Replaces the whole script with the given JSON object text.
    void writeScript(const std::string& json);

    std::vector<CollectorCall> calls() const;
    std::vector<CollectorCall> calls(const std::string& function) const;
    std::string callLog() const;
    void clearCalls() const;

    // Answer builders (JSON text).
    static std::string Quote(const std::string& text);
    // {"status": S, "value": V} with V given as JSON.
    static std::string Answer(int status, const std::string& valueJson);
    // {"status": S, "value": "text"}.
    static std::string TextAnswer(int status, const std::string& text);
    // {"py": "expression"}: wrong types, exceptions (raise_(ValueError('x'))),
    // one-element tuples, long lists.
    static std::string Py(const std::string& expression);
    // An answer object (from Answer, TextAnswer or Py) given after `seconds`.
    static std::string Late(double seconds, const std::string& answerObjectJson);
    // A JSON array of answers.
    static std::string List(const std::vector<std::string>& answers);

    // One IML entry; `raw` replaces a key's value by JSON text (a wrong type,
    // {"py": ...}, null), `omit` leaves keys out.
    struct ImlEntry {
        long long eventNumber = 1;
        long long eventClass = 1;
        long long eventCode = 1;
        long long repaired = 0;
        std::string severity = "Informational";
        std::string created = "2021-07-15T08:00:00Z";
        std::string updated = "2021-07-15T08:00:00Z";
        std::string message;
        std::string recommendedAction;
        std::map<std::string, std::string> raw;
        std::set<std::string> omit;
    };
    static std::string ImlEntryJson(const ImlEntry& entry);
    static std::string ImlList(const std::vector<ImlEntry>& entries);
    // {"status": S, "value": [entries]}.
    static std::string ImlAnswer(int status, const std::vector<ImlEntry>& entries);

private:
    void rewrite();

    std::string m_dir;
    std::map<std::string, std::string> m_answers;
    unsigned m_serial = 0;
};
