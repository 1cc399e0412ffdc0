/*
 * Reduces a debug log to short entries, which can then be searched for an exact match or joined
 * into one text. Lines without the tag are skipped, while tagged ones that do not fit the pattern
 * are kept and marked.
 */
#pragma once

// The detection's tagged lines in the library's debug log, one per entry
// as "Method K text" (K: I, W or E).

#include <sstream>
#include <string>
#include <vector>

namespace detecttest {

inline std::vector<std::string> utilLines(const std::string &log)
{
    static const std::string tag = "TPMLOG UTIL::";
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(tag);
        if (at == std::string::npos)
            continue;
        const size_t method = at + tag.size();
        const size_t methodEnd = line.find(" :", method);
        const size_t kind = line.find(", ", methodEnd);
        const size_t text = line.find(":\"", kind);
        // A find that starts at npos gives npos again, so a missing piece carries through. The
        // length leaves room for the closing quote.
        if (methodEnd == std::string::npos || kind == std::string::npos ||
            text == std::string::npos || line.size() < text + 3) {
            out.push_back("unparsed: " + line);
            continue;
        }
        std::string entry = line.substr(method, methodEnd - method) + " ";
        // TPMLOG UTIL::Open : x, W:"bad" becomes "Open W bad"; letters other than W and E count as
        // I.
        entry += line[kind + 2] == 'W' ? "W " : line[kind + 2] == 'E' ? "E " : "I ";
        entry += line.substr(text + 2, line.size() - text - 3);
        out.push_back(entry);
    }
    return out;
}

inline bool hasLine(const std::vector<std::string> &lines, const std::string &entry)
{
    for (const std::string &l : lines)
        if (l == entry)
            return true;
    return false;
}

inline std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

} // namespace detecttest
