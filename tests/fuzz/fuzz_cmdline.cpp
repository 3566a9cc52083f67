// The command-line parser, the -co pre-scan and the two value converters over
// arbitrary argument vectors (the input split at NUL bytes). Inputs that end
// the process by design are recognised first and skipped: a value the
// converters refuse, a path of more than 255 characters, more than 256 -n
// paths, a charge table, capacity or start charge that is refused. Every other vector must give the block an independent reading of the
// option rules predicts, and parsing it again over the result (as a daemon
// reload does) must change nothing.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/cmdline.h"
#include "frame/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Turns each fuzz input into an argument vector and checks the parser against a second,
// independent reading of the same options. survives() has to run first, because a value the parser
// refuses ends the process. For the rest, the global block tovu is zeroed, filled by
// set_defaults() and parse_command_line(), and compared by check_block() with the block predict()
// builds. The same vector is then parsed again over the uncleared block, which must stay the same
// byte for byte. Last, the converters are called directly on each argument they accept.
constexpr size_t MAX_ARGS = 400;  // room for more than 256 -n paths

// A leading number is enough: "12abc" gives 12, "abc" and "" fail. On failure *value is left as it
// was.
bool int_converts(const char* text, int* value)
{
    // strtol sets errno on overflow but never clears it, so an ERANGE left by an earlier call
    // would refuse a good number.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // ERANGE covers overflow of long. The two int bounds matter where long is wider: 3000000000
    // fits a 64-bit long but not an int.
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

bool real_converts(const char* text, double* value)
{
    // Text after the number is ignored, so "1.5x" gives 1.5. Empty text makes sscanf return EOF,
    // not 1, and so fails. "nan" and "inf" convert.
    return std::sscanf(text, "%lf", value) == 1;
}

bool is(const char* a, const char* name) { return std::strcmp(a, name) == 0; }

// The kind selects the check survives() makes on the following argument. NONE and PATH_REF have
// none: a referenced path is kept as a pointer, so its length has no limit here.
enum value_kind { NONE, REAL, INT, PATH_COPY, PATH_REF, PATH_LIST, TABLE, CAPACITY, PERCENT, TIME_STEP, BRANCH };

// -nt and -ns: the whole text one finite number, above zero / from 0 to 100.
bool whole_number(const char* text, double* value)
{
    char* end = nullptr;
    *value = std::strtod(text, &end);
    // The first test refuses text without a number, the second anything after it ("50%"). Infinity
    // and NaN minus themselves give NaN, which is not equal to 0, so both are refused.
    return end != text && *end == '\0' && *value - *value == 0.0;
}
bool capacity_converts(const char* text, double* value)
{
    return whole_number(text, value) && *value > 0.0;
}
bool percent_converts(const char* text, double* value)
{
    // Both ends are allowed, so "0" and "100" pass. whole_number() stores into *value before the
    // range is tested, so a refused number is left there too.
    return whole_number(text, value) && *value >= 0.0 && *value <= 100.0;
}

struct option_rule {
    const char* name;
    value_kind kind;
};

// An option whose value can be refused must have its row here, or survives() lets a bad value
// through and the parser ends the run. -co is absent because survives() tests it by name.
const option_rule OPTIONS[] = {
    {"--version", NONE}, {"-v", NONE}, {"--help", NONE}, {"-h", NONE}, {"-pn", NONE},
    {"-ln", PATH_REF},   {"-n", PATH_LIST}, {"-lf", PATH_COPY}, {"-df", PATH_COPY},
    {"-nr", REAL},       {"-l", PATH_REF},  {"-lr", REAL},      {"-rc", REAL},
    {"-re", REAL},       {"-se", REAL},     {"-wf", NONE},      {"-cb", REAL},
    {"-cf", REAL},       {"-vf", REAL},     {"-cc", REAL},      {"-sl", REAL},
    {"-d", NONE},        {"-s", INT},       {"-w", INT},       {"-ct", TABLE},
    {"-nt", CAPACITY},   {"-ns", PERCENT},  {"-rf", PATH_COPY},
    {"-nd", NONE},       {"-nh", PATH_COPY},
    {"-ts", TIME_STEP},  {"-sf", PATH_COPY}, {"-gl", NONE},
    {"-pb", BRANCH},     {"-fg", NONE},     {"-lt", TIME_STEP}, {"-lb", TIME_STEP},
};

const option_rule* find_option(const char* a)
{
    for (const option_rule& o : OPTIONS)
        if (is(a, o.name))
            return &o;
    return nullptr;
}

// predict() copies paths with strcpy and relies on this check having passed in survives().
bool fits_path(const char* text) { return std::strlen(text) <= 255; }

// Counts the paths after -n up to an empty argument, one starting with '-', or the end of the
// vector. For "-n a b -d" the count is 2, for "-n -d" it is 0.
int path_list_length(int argc, char** argv, int first)
{
    int count = 0;
    // The bound must be tested first, since argv[argc] is a null pointer.
    for (int j = first; j < argc && argv[j][0] != '\0' && argv[j][0] != '-'; ++j)
        ++count;
    return count;
}

// False when the vector would end the process by design.
bool survives(int argc, char** argv)
{
    // No argument is skipped as already used: in "-lf -s x" the "-s" is the path of -lf and also
    // an option whose value "x" is refused. An option in last place has no value to check.
    for (int i = 1; i + 1 < argc; ++i) {
        const char* v = argv[i + 1];
        if (is(argv[i], "-co") && !fits_path(v))
            return false;
        const option_rule* o = find_option(argv[i]);
        if (o == nullptr)
            continue;
        int iv;
        double rv;
        if (o->kind == INT && !int_converts(v, &iv))
            return false;
        if (o->kind == REAL && !real_converts(v, &rv))
            return false;
        if (o->kind == PATH_COPY && !fits_path(v))
            return false;
        if (o->kind == PATH_LIST && path_list_length(argc, argv, i + 1) > TOVU_MAX_FIT_PATHS)
            return false;
        double table[TOVU_CHARGE_ROWS];
        if (o->kind == TABLE && !table_converts(v, table))
            return false;
        if (o->kind == CAPACITY && !capacity_converts(v, &rv))
            return false;
        if (o->kind == PERCENT && !percent_converts(v, &rv))
            return false;
        if (o->kind == TIME_STEP && !expected_time_step(v, &iv))
            return false;
        double tau;
        if (o->kind == BRANCH && !expected_branch(v, &rv, &tau))
            return false;
    }
    return true;
}

// The block the options must give, starting from a zero block.
void predict(int argc, char** argv, settings* s)
{
    // Fields that no option sets stay zero, matching the zeroed block the parser starts from.
    std::memset(s, 0, sizeof *s);
    // These literals must agree with the parser's own defaults to the last bit. A default changed
    // there has to be changed here as well, or check_block() fails on each vector that does not
    // override it.
    s->nls_rate = 1e-05;
    s->observer_rate = 1e-06;
    s->rc = 0.028796;
    s->re = 0.130299;
    s->cc = 2.06402;
    s->cb = 64.21946;
    s->cb_slope = 0.0;
    s->wake_interval = 5000;
    s->sleep_interval = 5000;
    std::strcpy(s->log_path, "/sdcard/tovu.log");
    std::strcpy(s->device_path, "/dev/tovu0");
    s->charge_scale = 0.3125;
    s->voltage_scale = 1.098;
    std::strcpy(s->config_path, "/etc/tovu.conf");
    s->sleep_error = 0.007;
    std::strcpy(s->result_path, "/run/tovu/status");
    // The last -co wins. It counts at any position, even where it is also the value of another
    // option.
    for (int i = 1; i + 1 < argc; ++i)
        if (is(argv[i], "-co"))
            std::strcpy(s->config_path, argv[i + 1]);

    // Runs to the last argument, because a flag needs nothing after it; the options with values
    // come after the i + 1 test. A value is also read as an option: "-lf -d" sets the log path to
    // "-d" and turns daemon_mode on.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (is(a, "-v") || is(a, "--version")) s->want_version = 1;
        if (is(a, "-h") || is(a, "--help")) s->want_help = 1;
        if (is(a, "-pn")) s->print_nan = 1;
        if (is(a, "-wf")) s->write_model = 1;
        if (is(a, "-d")) s->daemon_mode = 1;
        if (is(a, "-nd")) s->fit_report = 1;
        if (is(a, "-gl")) s->gauge_log = 1;
        if (is(a, "-fg")) s->foreground = 1;
        if (i + 1 >= argc)
            continue;
        char* v = argv[i + 1];
        int iv = 0;
        double rv = 0;
        // The argument's address is stored, not its text, and check_block() compares the
        // addresses.
        if (is(a, "-ln")) { s->lin_mode = 1; s->lin_path = v; }
        if (is(a, "-l")) { s->cb_stream_mode = 1; s->cb_stream_path = v; }
        if (is(a, "-lf")) std::strcpy(s->log_path, v);
        if (is(a, "-df")) std::strcpy(s->device_path, v);
        if (is(a, "-rf")) { std::strcpy(s->result_path, v); s->result_path_set = 1; }
        if (is(a, "-nh")) std::strcpy(s->fit_score_path, v);
        if (is(a, "-s") && int_converts(v, &iv)) s->sleep_interval = iv;
        if (is(a, "-w") && int_converts(v, &iv)) s->wake_interval = iv;
        // Tried on each following argument, whatever the option; rv is used only if one of the
        // names below matches.
        if (real_converts(v, &rv)) {
            if (is(a, "-nr")) s->nls_rate = rv;
            if (is(a, "-lr")) s->observer_rate = rv;
            if (is(a, "-rc")) s->rc = rv;
            if (is(a, "-re")) s->re = rv;
            if (is(a, "-se")) s->sleep_error = rv;
            if (is(a, "-cb")) s->cb = rv;
            if (is(a, "-cf")) s->charge_scale = rv;
            if (is(a, "-vf")) s->voltage_scale = rv;
            if (is(a, "-cc")) s->cc = rv;
            if (is(a, "-sl")) s->cb_slope = rv;
        }
        // Converted into a local array first, so that charge_table changes only when the whole
        // text is accepted.
        double table[TOVU_CHARGE_ROWS];
        if (is(a, "-ct") && table_converts(v, table)) {
            std::memcpy(s->charge_table, table, sizeof table);
            s->charge_table_set = 1;
        }
        if (is(a, "-nt") && capacity_converts(v, &rv))
            s->fit_capacity_mah = rv;
        // 0 is a valid start charge, so a separate flag tells "-ns 0" from no -ns. The capacity
        // above needs none, since an accepted one is greater than 0.
        if (is(a, "-ns") && percent_converts(v, &rv)) {
            s->fit_start_percent = rv;
            s->fit_start_set = 1;
        }
        if (is(a, "-ts") && expected_time_step(v, &iv))
            s->time_step_ms = iv;
        if (is(a, "-lt") && expected_time_step(v, &iv))
            s->log_rotate_ms = iv;
        if (is(a, "-lb") && expected_time_step(v, &iv))
            s->log_rotate_bytes = iv;
        if (is(a, "-sf")) std::strcpy(s->state_path, v);
        double r_ohm, tau_s;
        if (is(a, "-pb") && expected_branch(v, &r_ohm, &tau_s)) {
            s->branch_r_ohm = r_ohm;
            s->branch_tau_s = tau_s;
        }
        // A later -n replaces the whole list: "-n a b -n c" leaves one path, c, and null in the
        // other slots. A -n in last place never gets here and leaves fit_mode at 0.
        if (is(a, "-n")) {
            s->fit_mode = 1;
            int count = path_list_length(argc, argv, i + 1);
            for (int k = 0; k < TOVU_MAX_FIT_PATHS; ++k)
                s->fit_paths[k] = k < count ? argv[i + 1 + k] : nullptr;
            s->fit_path_count = count;
        }
    }
}

// Compares field by field, so a new settings field needs a line here and its rule in predict().
// Paths are compared up to their terminator; bytes left behind it do not count.
void check_block(const settings& want, const settings& got)
{
    FUZZ_CHECK(want.want_version == got.want_version);
    FUZZ_CHECK(want.want_help == got.want_help);
    FUZZ_CHECK(want.fit_mode == got.fit_mode);
    FUZZ_CHECK(want.fit_path_count == got.fit_path_count);
    // Pointers are compared, so each entry must be the very argument from argv, not a copy of it.
    // Slots past the count are not looked at.
    for (int k = 0; k < want.fit_path_count; ++k)
        FUZZ_CHECK(want.fit_paths[k] == got.fit_paths[k]);
    // Plain == would not do for the reals: "-nr nan" is accepted, and a NaN is unequal to itself.
    FUZZ_CHECK(same_bits(want.nls_rate, got.nls_rate));
    FUZZ_CHECK(want.cb_stream_mode == got.cb_stream_mode);
    FUZZ_CHECK(want.cb_stream_path == got.cb_stream_path);
    FUZZ_CHECK(same_bits(want.observer_rate, got.observer_rate));
    FUZZ_CHECK(same_bits(want.rc, got.rc));
    FUZZ_CHECK(same_bits(want.re, got.re));
    FUZZ_CHECK(same_bits(want.cc, got.cc));
    FUZZ_CHECK(same_bits(want.cb, got.cb));
    FUZZ_CHECK(want.print_nan == got.print_nan);
    FUZZ_CHECK(want.daemon_mode == got.daemon_mode);
    FUZZ_CHECK(want.sleep_interval == got.sleep_interval);
    FUZZ_CHECK(want.wake_interval == got.wake_interval);
    FUZZ_CHECK(std::strcmp(want.log_path, got.log_path) == 0);
    FUZZ_CHECK(std::strcmp(want.device_path, got.device_path) == 0);
    FUZZ_CHECK(want.lin_mode == got.lin_mode);
    FUZZ_CHECK(want.lin_path == got.lin_path);
    FUZZ_CHECK(same_bits(want.charge_scale, got.charge_scale));
    FUZZ_CHECK(same_bits(want.voltage_scale, got.voltage_scale));
    FUZZ_CHECK(std::strcmp(want.config_path, got.config_path) == 0);
    FUZZ_CHECK(want.write_model == got.write_model);
    FUZZ_CHECK(same_bits(want.cb_slope, got.cb_slope));
    FUZZ_CHECK(same_bits(want.sleep_error, got.sleep_error));
    FUZZ_CHECK(want.charge_table_set == got.charge_table_set);
    for (int j = 0; j < TOVU_CHARGE_ROWS; ++j)
        FUZZ_CHECK(same_bits(want.charge_table[j], got.charge_table[j]));
    FUZZ_CHECK(same_bits(want.fit_capacity_mah, got.fit_capacity_mah));
    FUZZ_CHECK(same_bits(want.fit_start_percent, got.fit_start_percent));
    FUZZ_CHECK(want.fit_start_set == got.fit_start_set);
    FUZZ_CHECK(std::strcmp(want.result_path, got.result_path) == 0);
    FUZZ_CHECK(want.result_path_set == got.result_path_set);
    FUZZ_CHECK(want.fit_report == got.fit_report);
    FUZZ_CHECK(std::strcmp(want.fit_score_path, got.fit_score_path) == 0);
    FUZZ_CHECK(want.time_step_ms == got.time_step_ms);
    FUZZ_CHECK(std::strcmp(want.state_path, got.state_path) == 0);
    FUZZ_CHECK(same_bits(want.branch_r_ohm, got.branch_r_ohm));
    FUZZ_CHECK(same_bits(want.branch_tau_s, got.branch_tau_s));
    FUZZ_CHECK(want.gauge_log == got.gauge_log);
    FUZZ_CHECK(want.foreground == got.foreground);
    FUZZ_CHECK(want.log_rotate_ms == got.log_rotate_ms);
    FUZZ_CHECK(want.log_rotate_bytes == got.log_rotate_bytes);
    // No option sets this field, so the check shows that the command line leaves it alone.
    FUZZ_CHECK(same_bits(want.learned_capacity_mah, got.learned_capacity_mah));
}

// The converters on their own, over every argument they accept.
void check_converters(int argc, char** argv)
{
    // Takes each argument, option names included, not just those that follow an option. The guards
    // keep refused text away from converters that would end the process.
    for (int i = 1; i < argc; ++i) {
        int iv;
        if (int_converts(argv[i], &iv))
            FUZZ_CHECK(parse_int_parameter(argv[i]) == iv);
        double rv;
        if (real_converts(argv[i], &rv))
            FUZZ_CHECK(same_bits(parse_real_parameter(argv[i]), rv));
        if (capacity_converts(argv[i], &rv))
            FUZZ_CHECK(same_bits(parse_capacity_parameter(argv[i]), rv));
        if (percent_converts(argv[i], &rv))
            FUZZ_CHECK(same_bits(parse_percent_parameter(argv[i]), rv));
        if (expected_time_step(argv[i], &iv))
            FUZZ_CHECK(parse_time_step_parameter(argv[i]) == iv);
        double want[TOVU_CHARGE_ROWS], got[TOVU_CHARGE_ROWS];
        if (table_converts(argv[i], want)) {
            parse_charge_table(argv[i], got);
            for (int j = 0; j < TOVU_CHARGE_ROWS; ++j)
                FUZZ_CHECK(same_bits(want[j], got[j]));
            // What the usage text and the configuration writer print reads back.
            double again[TOVU_CHARGE_ROWS];
            FUZZ_CHECK(table_converts(format_charge_table(got).c_str(), again));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Arguments are the NUL-separated pieces; the strings must outlive the
    // block, which keeps references into them.
    std::vector<std::string> pieces{"tovu"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        // Two NULs in a row give an empty argument, which among other things ends a -n list.
        if (data[i] == '\0') {
            pieces.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // The piece after the last NUL counts even when empty: "-d" followed by a NUL gives "-d" and
    // "". Empty input leaves the program name alone, argc 1.
    if (size > 0)
        pieces.push_back(current);
    if (pieces.size() > MAX_ARGS)
        return -1;
    // The pointers are taken only once pieces is complete. Another push_back could move the
    // strings, and a short string keeps its characters inside the object, so earlier pointers
    // would dangle.
    std::vector<char*> argv;
    for (std::string& p : pieces)
        argv.push_back(&p[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(pieces.size());

    if (!survives(argc, argv.data()))
        return -1;  // would end the process by design; not kept in the corpus

    // The global block outlives each input, so what the previous one left must be cleared before
    // predict()'s zero start can match.
    std::memset(&tovu, 0, sizeof tovu);
    set_defaults(argc, argv.data());
    parse_command_line(argc, argv.data());

    static settings want;
    predict(argc, argv.data(), &want);
    check_block(want, tovu);

    // A reload parses the same vector over the block it left: same result.
    static unsigned char first[sizeof(settings)];
    // The block is not cleared before the second parse. memcmp also covers padding and the bytes
    // behind each path's terminator, which check_block() ignores.
    std::memcpy(first, &tovu, sizeof tovu);
    set_defaults(argc, argv.data());
    parse_command_line(argc, argv.data());
    FUZZ_CHECK(std::memcmp(first, &tovu, sizeof tovu) == 0);

    print_usage();
    check_converters(argc, argv.data());
    return 0;
}
