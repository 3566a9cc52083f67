// tovu-gate-check end to end on the phone recording with the model fitted to
// its discharge slice: records that keep their measurement refuse fewer
// right restarts under a load and accept fewer states of another charge
// than records without it, and no more of either at rest.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_prog.h"

namespace {

const char PHONE_CONF[] =
    "cc=419.314134213\ncb=34.495754531\nrc=5618679743213.135742188\nre=0.083420786\n"
    "vf=1.098000000\ncf=0.312500000\nlr=0.000001000\nsl=24.477248776\nse=-0.020846558\n"
    "ct=2.876002161,3.523158557,3.603866283,3.701905087,3.897261058,4.135096484,4.189293248,"
    "4.243079211,4.348170867\nts=20000\n";

struct layout_line {
    double refused[6];   // right, rest, stale: under a load, at rest
    double accepted[4];  // other, unlogged: under a load, at rest
};

bool parse(const std::string& out, int layout, layout_line* l)
{
    const std::string head = "layout " + std::to_string(layout) + ": ";
    const size_t at = out.find(head);
    if (at == std::string::npos)
        return false;
    double* r = l->refused;
    double* a = l->accepted;
    return std::sscanf(out.c_str() + at + head.size(),
                       "right %lf / %lf, rest %lf / %lf, stale %lf / %lf refused; "
                       "other %lf / %lf, unlogged %lf / %lf accepted\n",
                       &r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &a[0], &a[1], &a[2], &a[3]) == 10;
}

TEST(GateCheck, MeasurementsKeptRefuseFewerRightStatesAndAcceptFewerOthers)
{
    scratch_dir dir;
    const std::string conf = dir.file("phone.conf");
    write_file(conf, PHONE_CONF);
    const prog_result r =
        run_prog({TOVU_GATE_CHECK_BINARY, examples_dir() + "/phone/phone-44h.log", "-co", conf});
    ASSERT_EQ(r.status, 0) << r.output;
    layout_line kept = {}, without = {};
    ASSERT_TRUE(parse(r.output, 2, &kept)) << r.output;
    ASSERT_TRUE(parse(r.output, 1, &without)) << r.output;
    EXPECT_LT(kept.refused[0], without.refused[0]) << r.output;     // right, under a load
    EXPECT_LT(kept.refused[0], 0.5) << r.output;
    EXPECT_LT(kept.accepted[0], without.accepted[0] / 2) << r.output;  // another charge, under a load
    EXPECT_LE(kept.accepted[1], without.accepted[1]) << r.output;  // at rest no worse
    EXPECT_LE(kept.refused[1], without.refused[1]) << r.output;

    const prog_result bad = run_prog({TOVU_GATE_CHECK_BINARY, dir.file("missing.log")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("tovu-gate-check: cannot read "), std::string::npos) << bad.output;
}

}  // namespace
