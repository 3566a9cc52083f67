// The whole-row rule of the log row parser, spelled out with the C library's
// own converters (strtol, strtoull, strtod): the oracle that the row parser's
// tests and its fuzz target hold scan_whole_log_row to.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logs/sample_log.h"

namespace row_reference {

// The C locale's blanks, as strtod skips them.
inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True when `line` is a whole row; its fields then go to `row`, which is
// left alone otherwise.
inline bool parse(const std::string& line, log_row* row)
{
    if (line.empty() || line.back() != '\n' || line.find('\0') != std::string::npos)
        return false;
    std::string body = line.substr(0, line.size() - 1);
    if (!body.empty() && body.back() == '\r')
        body.pop_back();  // a CR LF line end reads as a line feed
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        const size_t comma = body.find(',', at);
        fields.push_back(body.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    if (fields.size() != 10)
        return false;
    for (const std::string& f : fields)
        if (f.empty() || is_blank(f[0]))
            return false;
    log_row r;
    char* end = nullptr;
    for (int i : {0, 9}) {
        const std::string& f = fields[i];
        if (f[0] != '-' && f[0] != '+' && (f[0] < '0' || f[0] > '9'))
            return false;
        errno = 0;
        const long v = std::strtol(f.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
            return false;
        (i == 0 ? r.index : r.asleep) = static_cast<int>(v);
    }
    if (fields[1].find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    r.timestamp = std::strtoull(fields[1].c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    double* reals[] = {&r.bulk, &r.bulk_percent, &r.net_current, &r.charge_current,
                       &r.discharge_current, &r.voltage, &r.voltage_percent};
    for (int i = 0; i < 7; ++i) {
        *reals[i] = std::strtod(fields[2 + i].c_str(), &end);
        if (*end != '\0')
            return false;
    }
    *row = r;
    return true;
}

// Every field equal, the reals as bits: NaN equals the same NaN, 0 and -0
// differ.
inline bool same_row(const log_row& a, const log_row& b)
{
    auto same = [](double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    return a.index == b.index && a.timestamp == b.timestamp && a.asleep == b.asleep &&
           same(a.bulk, b.bulk) && same(a.bulk_percent, b.bulk_percent) &&
           same(a.net_current, b.net_current) && same(a.charge_current, b.charge_current) &&
           same(a.discharge_current, b.discharge_current) && same(a.voltage, b.voltage) &&
           same(a.voltage_percent, b.voltage_percent);
}

}  // namespace row_reference
