/*
 * Turns a result record into lines of KEY=VALUE text and back, and loads such text from a file.
 * One table drives both directions: formatting walks it from top to bottom, parsing searches it
 * forward only, so the order written is the order demanded. An entry's kind picks the print
 * format, the check on reading and the type of the field it points at. Optional facts that are
 * absent are left out of the text, and the parser starts from an empty record, so a key that is
 * not there reads back as absent.
 */
#include "daemon/result_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Each kind stands for one C++ type of field: int, double, uint64_t, long or result_state.
// KIND_SECONDS and KIND_TENTHS are doubles too; they differ from KIND_DOUBLE in the decimals
// printed and in refusing NaN when read.
enum value_kind { KIND_INT, KIND_DOUBLE, KIND_U64, KIND_PID, KIND_STATE, KIND_SECONDS, KIND_TENTHS };

// The keys in their order; the first FIRST_KEYS are always written.
struct key_entry {
    const char* name;
    value_kind kind;
    size_t offset;  // of the field in result_record
};

#define FIELD(member) offsetof(result_record, member)
// The order is part of the format: swap two optional entries and a text written in the old order
// fails with "key out of order".
const key_entry KEYS[] = {
    {"TOVU_CAPACITY", KIND_INT, FIELD(capacity)},
    {"TOVU_PERCENT", KIND_DOUBLE, FIELD(percent)},
    {"TOVU_BULK_VOLTAGE", KIND_DOUBLE, FIELD(bulk_voltage)},
    {"TOVU_TIMESTAMP_MS", KIND_U64, FIELD(timestamp_ms)},
    {"TOVU_PID", KIND_PID, FIELD(pid)},
    {"TOVU_STATE", KIND_STATE, FIELD(state)},
    {"TOVU_CURRENT_A", KIND_DOUBLE, FIELD(current_a)},
    {"TOVU_POWER_W", KIND_DOUBLE, FIELD(power_w)},
    {"TOVU_VOLTAGE_V", KIND_DOUBLE, FIELD(voltage_v)},
    {"TOVU_TIME_TO_EMPTY_S", KIND_SECONDS, FIELD(time_to_empty_s)},
    {"TOVU_TIME_TO_FULL_S", KIND_SECONDS, FIELD(time_to_full_s)},
    {"TOVU_ENERGY_WH", KIND_DOUBLE, FIELD(energy_wh)},
    {"TOVU_ENERGY_FULL_WH", KIND_DOUBLE, FIELD(energy_full_wh)},
    {"TOVU_CHARGE_FULL_MAH", KIND_DOUBLE, FIELD(charge_full_mah)},
    {"TOVU_CHARGE_FULL_DESIGN_MAH", KIND_DOUBLE, FIELD(charge_full_design_mah)},
    {"TOVU_TEMPERATURE_C", KIND_TENTHS, FIELD(temperature_c)},
    {"TOVU_KERNEL_CAPACITY", KIND_INT, FIELD(kernel_capacity)},
    {"TOVU_INTERVAL_MS", KIND_INT, FIELD(interval_ms)},
    {"TOVU_LEARNED_CAPACITY_MAH", KIND_DOUBLE, FIELD(learned_capacity_mah)},
    {"TOVU_HEALTH_PERCENT", KIND_DOUBLE, FIELD(health_percent)},
};
#undef FIELD
constexpr size_t KEY_COUNT = sizeof KEYS / sizeof KEYS[0];
// These keys are written whatever they hold, NaN included, and the parser demands them first, in
// table order and without a gap.
constexpr size_t FIRST_KEYS = 5;
constexpr char PREFIX[] = "TOVU_";

// T must be the exact type of the member at the offset. The cast hides a mismatch from the
// compiler, so an entry's kind has to agree with its member in result_record.
template <typename T>
T& field(result_record& r, const key_entry& k)
{
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(&r) + k.offset);
}

template <typename T>
const T& field(const result_record& r, const key_entry& k)
{
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&r) + k.offset);
}

// Whether the optional key holds a fact.
bool present(const result_record& r, const key_entry& k)
{
    switch (k.kind) {
    case KIND_STATE:
        return field<result_state>(r, k) != RESULT_STATE_ABSENT;
    case KIND_INT:
        return field<int>(r, k) != RESULT_INT_ABSENT;
    case KIND_DOUBLE:
    case KIND_TENTHS:
        return !std::isnan(field<double>(r, k));
    case KIND_SECONDS:
        return !std::isnan(field<double>(r, k));
    default:
        return true;
    }
}

// "KEY=VALUE\n" at `out`; the length written, or -1 if it did not fit.
int put_key(const result_record& r, const key_entry& k, char* out, size_t room)
{
    // snprintf returns the length the whole line needs even when it was cut, so the caller has to
    // compare the result with the room it gave.
    switch (k.kind) {
    case KIND_INT:
        return std::snprintf(out, room, "%s=%d\n", k.name, field<int>(r, k));
    case KIND_DOUBLE:
        return std::snprintf(out, room, "%s=%lf\n", k.name, field<double>(r, k));
    case KIND_U64:
        return std::snprintf(out, room, "%s=%llu\n", k.name,
                             static_cast<unsigned long long>(field<uint64_t>(r, k)));
    case KIND_PID:
        return std::snprintf(out, room, "%s=%ld\n", k.name, field<long>(r, k));
    case KIND_STATE: {
        const result_state s = field<result_state>(r, k);
        // The one word with a space is quoted, so that a shell takes it as a single value. The
        // absent state has no word to print; it never gets here because the formatter skips it as
        // not present.
        return std::snprintf(out, room, s == RESULT_STATE_NOT_CHARGING ? "%s=\"%s\"\n" : "%s=%s\n",
                             k.name, result_state_word(s));
    }
    case KIND_SECONDS:
        // Rounded to whole seconds: 3599.6 is written as 3600, so the fraction does not survive a
        // round trip.
        return std::snprintf(out, room, "%s=%.0f\n", k.name, field<double>(r, k));
    case KIND_TENTHS:
        return std::snprintf(out, room, "%s=%.1f\n", k.name, field<double>(r, k));
    }
    return -1;
}

bool whole_long(const char* text, long long lowest, long long highest, long long* out)
{
    // strtoll would skip leading blanks and take a plus sign, and for an empty text it stops at
    // the terminator, which the check below would pass as 0.
    if (*text == '\0' || *text == ' ' || *text == '\t' || *text == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // The number must reach the end of the text: "12x" stops at the x. A lone "-" converts
    // nothing, leaves end at the start and is refused too.
    if (*end != '\0' || errno == ERANGE || v < lowest || v > highest)
        return false;
    *out = v;
    return true;
}

// Unlike the whole numbers, this takes what strtod knows beyond digits, "nan" among it, which a
// first key may hold.
bool whole_double(const char* text, double* out)
{
    if (*text == '\0' || *text == ' ' || *text == '\t')
        return false;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (*end != '\0')
        return false;
    *out = v;
    return true;
}

// The value of one key into `r`; false when it is not one of its kind.
bool take_value(const key_entry& k, const char* text, result_record* r)
{
    long long whole = 0;
    double real = 0.0;
    switch (k.kind) {
    case KIND_INT:
        if (!whole_long(text, INT_MIN, INT_MAX, &whole))
            return false;
        field<int>(*r, k) = static_cast<int>(whole);
        return true;
    case KIND_PID:
        // A pid starts at 1, so a record whose pid is still the 0 of an empty record can be
        // formatted but not parsed back.
        if (!whole_long(text, 1, LONG_MAX, &whole))
            return false;
        field<long>(*r, k) = static_cast<long>(whole);
        return true;
    case KIND_U64: {
        // strtoull accepts a minus sign and wraps, turning "-1" into 18446744073709551615; asking
        // for a digit first rules that out, along with blanks and an empty text.
        if (*text < '0' || *text > '9')
            return false;
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(text, &end, 10);
        if (*end != '\0' || errno == ERANGE)
            return false;
        field<uint64_t>(*r, k) = v;
        return true;
    }
    case KIND_STATE:
        for (result_state s : {RESULT_STATE_CHARGING, RESULT_STATE_DISCHARGING, RESULT_STATE_FULL}) {
            if (std::strcmp(text, result_state_word(s)) == 0) {
                field<result_state>(*r, k) = s;
                return true;
            }
        }
        if (std::strcmp(text, "\"Not charging\"") == 0) {
            field<result_state>(*r, k) = RESULT_STATE_NOT_CHARGING;
            return true;
        }
        return false;
    case KIND_DOUBLE:
    case KIND_SECONDS:
    case KIND_TENTHS:
        if (!whole_double(text, &real))
            return false;
        // A present fact is never NaN: the key would not have been written.
        if (k.kind != KIND_DOUBLE && std::isnan(real))
            return false;
        // NaN gets this far only for KIND_DOUBLE. In an optional field it means absent, the same
        // as if the key had not been there.
        field<double>(*r, k) = real;
        return true;
    }
    return false;
}

}  // namespace

// The first keys start at zero, the optional ones at their absent marks: NaN, RESULT_INT_ABSENT or
// RESULT_STATE_ABSENT.
result_record empty_result_record()
{
    const double nan = std::nan("");
    result_record r;
    r.capacity = 0;
    r.percent = 0.0;
    r.bulk_voltage = 0.0;
    r.timestamp_ms = 0;
    r.pid = 0;
    r.state = RESULT_STATE_ABSENT;
    r.current_a = nan;
    r.power_w = nan;
    r.voltage_v = nan;
    r.time_to_empty_s = nan;
    r.time_to_full_s = nan;
    r.energy_wh = nan;
    r.energy_full_wh = nan;
    r.charge_full_mah = nan;
    r.charge_full_design_mah = nan;
    r.temperature_c = nan;
    r.kernel_capacity = RESULT_INT_ABSENT;
    r.interval_ms = RESULT_INT_ABSENT;
    r.learned_capacity_mah = nan;
    r.health_percent = nan;
    return r;
}

int report_word(double value)
{
    // NaN would be undefined to convert; -1 is no charge level or voltage a
    // driver could take for real.
    if (std::isnan(value))
        return -1;
    // The bounds are the first values whose truncation no longer fits an int: 2147483647.9 still
    // becomes 2147483647, and -2147483648.9 becomes -2147483648.
    if (value >= 2147483648.0)
        return INT_MAX;
    if (value <= -2147483649.0)
        return INT_MIN;
    return static_cast<int>(value);  // truncation toward zero
}

// Null for the absent state, so a caller must rule that state out before printing the word.
const char* result_state_word(result_state state)
{
    switch (state) {
    case RESULT_STATE_CHARGING:
        return "Charging";
    case RESULT_STATE_DISCHARGING:
        return "Discharging";
    case RESULT_STATE_FULL:
        return "Full";
    case RESULT_STATE_NOT_CHARGING:
        return "Not charging";
    case RESULT_STATE_ABSENT:
        break;
    }
    return nullptr;
}

// Returns the length without the terminator, or 0 when the record does not fit. The buffer may
// then hold the lines that did fit, so the return value decides whether it can be used.
int format_result_record(const result_record& r, char* out, int capacity)
{
    if (capacity <= 0)
        return 0;
    size_t length = 0;
    for (size_t i = 0; i < KEY_COUNT; ++i) {
        const key_entry& k = KEYS[i];
        if (i >= FIRST_KEYS && !present(r, k))
            continue;
        const size_t room = static_cast<size_t>(capacity) - length;
        const int n = put_key(r, k, out + length, room);
        // n equal to room is already too long, since the terminator needs a byte: a 10-character
        // line in 10 bytes loses its line feed. Passing this test also leaves at least one byte
        // for the next round.
        if (n < 0 || static_cast<size_t>(n) >= room)
            return 0;
        length += static_cast<size_t>(n);
    }
    return static_cast<int>(length);
}

// Foreign means the text does not begin with the first key; torn means it does, but something
// after that is damaged. The output record is written only on success, and the reason, which may
// be null, only on failure.
result_parse_status parse_result_record(const char* text, size_t length, result_record* out,
                                        const char** reason)
{
    const char* why = nullptr;
    const char first[] = "TOVU_CAPACITY=";
    if (length < sizeof first - 1 || std::memcmp(text, first, sizeof first - 1) != 0) {
        if (reason != nullptr)
            *reason = "not a Tovu result record";
        return RESULT_FOREIGN;
    }
    result_record r = empty_result_record();
    size_t next_key = 0;  // keys before this index are behind us
    size_t at = 0;
    char line[RESULT_RECORD_CAPACITY];
    while (at < length && why == nullptr) {
        const char* start = text + at;
        // Every line must end in a line feed. Without this rule a pid of 1234 cut to "12" would
        // pass as a whole number.
        const void* end = std::memchr(start, '\n', length - at);
        if (end == nullptr) {
            why = "cut short";
            break;
        }
        const size_t n = static_cast<size_t>(static_cast<const char*>(end) - start);
        at += n + 1;
        // A zero byte inside the line would end the string functions early and hide whatever
        // follows it.
        if (n >= sizeof line || std::memchr(start, '\0', n) != nullptr) {
            why = "damaged line";
            break;
        }
        std::memcpy(line, start, n);
        line[n] = '\0';
        char* equals = std::strchr(line, '=');
        if (equals == nullptr || std::strncmp(line, PREFIX, sizeof PREFIX - 1) != 0) {
            why = "damaged line";
            break;
        }
        *equals = '\0';
        // Searching from next_key enforces the order while allowing gaps. After TOVU_STATE,
        // next_key is 6; TOVU_POWER_W matches at 7 and moves it to 8, so a later TOVU_CURRENT_A,
        // at 6, is no longer found.
        size_t k = next_key;
        while (k < KEY_COUNT && std::strcmp(KEYS[k].name, line) != 0)
            ++k;
        if (k == KEY_COUNT) {
            // A key of ours met again or out of order is damage; a key this
            // reader does not know at all is a newer writer's, after the first ones.
            bool known = false;
            for (const key_entry& e : KEYS)
                known = known || std::strcmp(e.name, line) == 0;
            if (known || next_key < FIRST_KEYS)
                why = known ? "key out of order" : "first keys missing";
            // An unknown key is skipped with its value unchecked; if a reason was set, the loop
            // condition ends the parse here.
            continue;
        }
        if (next_key < FIRST_KEYS && k != next_key) {
            why = "first keys missing";
            break;
        }
        if (!take_value(KEYS[k], equals + 1, &r)) {
            why = "value not of its kind";
            break;
        }
        next_key = k + 1;
    }
    // Catches a text that stops cleanly at a line's end before all the first keys were met.
    if (why == nullptr && next_key < FIRST_KEYS)
        why = "first keys missing";
    if (why != nullptr) {
        if (reason != nullptr)
            *reason = why;
        return RESULT_TORN;
    }
    *out = r;
    return RESULT_PARSED;
}

bool is_result_record(const char* text, size_t length)
{
    result_record unused;
    return parse_result_record(text, length, &unused) == RESULT_PARSED;
}

result_file_status read_result_file(const char* path, result_record* out, const char** reason)
{
    const char* unused;
    const char** why = reason != nullptr ? reason : &unused;
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one; the check below then refuses both.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = errno == ENOENT ? "no result file" : "cannot open";
        return errno == ENOENT ? RESULT_FILE_MISSING : RESULT_FILE_UNREADABLE;
    }
    struct stat st;
    // Asked of the open descriptor, not the path, so the file checked is the file read even if the
    // path is replaced in between.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = "not a regular file";
        return RESULT_FILE_UNREADABLE;
    }
    // The extra byte tells a text of exactly RESULT_RECORD_CAPACITY bytes, which is accepted, from
    // a longer one, which fills the buffer.
    char text[RESULT_RECORD_CAPACITY + 1];
    size_t length = 0;
    for (;;) {
        const ssize_t n = read(fd, text + length, sizeof text - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            *why = "read error";
            return RESULT_FILE_UNREADABLE;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
        if (length == sizeof text) {
            close(fd);
            *why = "larger than a record";
            return RESULT_FILE_UNREADABLE;
        }
        // A regular file's short read is its end: no read more to learn it.
        if (static_cast<size_t>(n) < sizeof text - (length - static_cast<size_t>(n)))
            break;
    }
    close(fd);
    switch (parse_result_record(text, length, out, why)) {
    case RESULT_PARSED:
        return RESULT_FILE_OK;
    case RESULT_FOREIGN:
        return RESULT_FILE_FOREIGN;
    case RESULT_TORN:
        break;
    }
    return RESULT_FILE_TORN;
}
