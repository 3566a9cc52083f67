// The row parser against a reference written with the C library's own
// converters (strtol, strtoull, strtod) over the rule it promises: the same
// verdict for every text, the same bits for every field of an accepted row,
// and a row left alone when the text is refused. Texts: rows as the daemon
// writes them, edge fields of every syntax strtod knows, and random damage.
#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "logs/sample_log.h"
#include "tests/logs/row_reference.h"

namespace {

// A row whose every field is a sentinel, so that any write shows.
log_row sentinel()
{
    log_row r;
    std::memset(&r, 0x5a, sizeof r);
    return r;
}

struct checker {
    int failures = 0;
    long accepted = 0, refused = 0;
    void check(const std::string& line)
    {
        log_row want = sentinel(), got = sentinel();
        const bool want_ok = row_reference::parse(line, &want);
        const bool got_ok = scan_whole_log_row(line.data(), line.size(), &got);
        (want_ok ? accepted : refused)++;
        if ((want_ok != got_ok || !row_reference::same_row(want, got)) && ++failures <= 10) {
            std::string shown;
            for (char c : line)
                shown += (c == '\n' ? std::string("\\n") : c == '\0' ? std::string("\\0") : std::string(1, c));
            ADD_FAILURE() << "text \"" << shown << "\": reference " << want_ok << ", parser "
                          << got_ok;
        }
    }
};

std::string daemon_row(std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    char text[4096];
    std::snprintf(text, sizeof text, "%d,%llu,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%d\n",
                  static_cast<int>(rng() % 400000), 1735689600000ull + rng() % 100000000ull,
                  3.0 + unit(rng), 100.0 * unit(rng), unit(rng) * 4 - 1, unit(rng) * 2,
                  unit(rng) * 2, 3.0 + unit(rng) * 1.3, 100.0 * unit(rng), static_cast<int>(rng() % 2));
    return text;
}

// A row of the daemon's shape with one field replaced.
std::string with_field(std::string row, int field, const std::string& text)
{
    size_t begin = 0;
    for (int i = 0; i < field; ++i)
        begin = row.find(',', begin) + 1;
    size_t end = row.find_first_of(",\n", begin);
    return row.replace(begin, end - begin, text);
}

TEST(RowParser, EdgeFieldsGetTheLibrarysVerdictAndValues)
{
    std::mt19937_64 rng(1);
    const std::string base = daemon_row(rng);
    const char* reals[] = {
        "nan", "-nan", "NaN", "nan(123)", "-nan(0xabc)", "nan(", "nan()", "inf", "-inf", "+inf",
        "infinity", "-Infinity", "infinit", "INF", "0x1p-3", "-0x1.8p+1", "0x", "0X1P3", "1e400",
        "-1e400", "1e-400", "4.9e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
        "2.2250738585072011e-308", "1.7976931348623157e308", "1.7976931348623159e308", "+5", "+-5",
        "-+5", "--5", "-", "+", ".", "-.", "5.", ".5", "-.5", "5e", "5e+", "5e-", "1e+5", "1E-5",
        "1e5e5", "1..5", "0", "-0", "-0.000000", "000123.4500", "3.9999999999999999999999999",
        "0.1000000000000000055511151231257827", "0.1000000000000000055511151231257828", " 5",
        "5 ", "\t5", "5\r", "1.5f", "1,5", "4.171", "-DBL",
        "123456789012345678901234567890123456789012345678901234567890.5",
    };
    checker c;
    for (const char* r : reals)
        for (int field : {2, 5, 8})
            c.check(with_field(base, field, r));
    // A long mantissa, through the copy that does not fit the stack buffer.
    c.check(with_field(base, 4, "0." + std::string(700, '3') + "5"));
    c.check(with_field(base, 4, std::string(400, '9') + ".5"));
    const char* ints[] = {"0", "-0", "+7", "2147483647", "2147483648", "-2147483648", "-2147483649",
                          "00000000000000000000042", "99999999999999999999", "1.0", "1e3", "-",
                          "+", "0x10", " 1", "1 ", "nan"};
    for (const char* i : ints)
        for (int field : {0, 9})
            c.check(with_field(base, field, i));
    const char* stamps[] = {"0", "18446744073709551615", "18446744073709551616", "-1", "+1",
                            "00018446744073709551615", "1e3", "99999999999999999999999"};
    for (const char* s : stamps)
        c.check(with_field(base, 1, s));
    // The shape: fields missing, extra, empty; line ends; NUL.
    std::string cr = base;
    cr.insert(cr.size() - 1, "\r");
    std::string two_cr = cr;
    two_cr.insert(two_cr.size() - 1, "\r");
    std::string nul = base;
    nul[5] = '\0';
    for (const std::string& text :
         {base, base.substr(0, base.size() - 1), cr, two_cr, std::string("\r\n"), nul, std::string("\n"), std::string(""),
          base.substr(0, base.rfind(',')) + "\n", base.substr(0, base.size() - 1) + ",1\n",
          base.substr(0, base.size() - 1) + ",\n", "," + base, with_field(base, 3, ""),
          std::string(",,,,,,,,,\n"), std::string("1,2,3,4,5,6,7,8,9,10\n"),
          std::string("1,2,3,4,5,6,7,8,9,10\n\n")})
        c.check(text);
    EXPECT_EQ(c.failures, 0);
    EXPECT_GT(c.accepted, 50);
    EXPECT_GT(c.refused, 100);
}

TEST(RowParser, RandomRowsAndDamageGetTheLibrarysVerdictAndValues)
{
    std::mt19937_64 rng(20261224);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    static const char letters[] = "0123456789,.-+eEnaifxp(\r\n\t \0";
    const std::string alphabet(letters, sizeof letters - 1);  // the NUL included
    checker c;
    for (int i = 0; i < 30000; ++i) {
        std::string row = daemon_row(rng);
        c.check(row);
        // Reals of every magnitude and bit pattern, printed at full precision.
        char text[64];
        uint64_t pattern = rng();
        double any;
        std::memcpy(&any, &pattern, sizeof any);
        std::snprintf(text, sizeof text, unit(rng) < 0.5 ? "%.17g" : "%.25e", any);
        c.check(with_field(row, 2 + static_cast<int>(rng() % 7), text));
        // Damage: a few bytes changed, dropped or put in.
        for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
            const size_t at = rng() % row.size();
            const char ch = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
            case 0: row[at] = ch; break;
            case 1: row.erase(at, 1); break;
            default: row.insert(at, 1, ch); break;
            }
            if (row.empty())
                break;
        }
        c.check(row);
    }
    EXPECT_EQ(c.failures, 0);
    EXPECT_GT(c.accepted, 30000);
    EXPECT_GT(c.refused, 5000);
}

}  // namespace
