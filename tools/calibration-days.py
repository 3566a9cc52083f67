#!/usr/bin/python3
"""Simulated days through the daemon and the nightly calibration.

For each cell and seed, simlog makes DAYS + 1 days of 5 s rows. Every night
the daemon (tovu -d on the device emulator, a new log generation every 24 h
of its rows: -lt 86400000) runs over that day's measurements, then
tovu-calibrate runs as the timer would (a fake power supply folder holding
the gauge's charge_full). The next day is then replayed with the model in
force and scored against the simulator's truth (RMS percentage points), side
by side with a hand calibration (tovu -n over the same days, -nt with the
true capacity, -ts 5000) and with the model the calibration replaced.

  tools/calibration-days.py BUILD SIMLOG [--cells hv,nmc18650] [--seeds 1,2]
                            [--days 7] [--age-after 5] [--rundowns 4,8]
                            [--gauge-fixed] [--phone]

--age-after N: the cell's capacity is 10 % lower from day N + 1 on (the
gauge's charge_full follows it unless --gauge-fixed). --rundowns D,D: days
simulated one by one, those listed charging to full and then used until the
phone shuts down at the cut-off (a log that teaches the capacity). --phone: the same flow over the bundled
phone recording (examples/phone/phone-44h.log, 20 s rows, cut into days as
the daemon would, scored against the phone's own gauge).
Prints one table per run; writes nothing outside its scratch folder.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DAY_MS = 86400000


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def rms_points(build, log, conf, truth, work):
    """Replays LOG with CONF as -l does and scores it against TRUTH."""
    cb = os.path.join(work, "replay.cb")
    with open(cb, "w") as out:
        subprocess.run([os.path.join(build, "tovu"), "-l", log, "-co", conf], stdout=out, check=True)
    r = run([os.path.join(build, "tools/report/tovu-accuracy"), "-t", log, cb, truth])
    for line in r.stdout.splitlines():
        if line.startswith("all rows"):
            # "all rows  N  RMS  max  mean"
            parts = line.split()
            return float(parts[3])
    raise RuntimeError("no score: " + r.stdout)


def run_daemon(build, work, state, raw_lines, conf, extra=()):
    """The daemon over RAW_LINES (the first only seeds), stopped at their end."""
    stream = os.path.join(work, "night.raw")
    with open(stream, "w") as f:
        f.writelines(raw_lines)
    trace = os.path.join(work, "trace")
    if os.path.exists(trace):
        os.remove(trace)
    env = dict(os.environ, LD_PRELOAD=os.path.join(build, "tools/emu/libtovu_emu.so"),
               TOVU_EMU_PATH=os.path.join(work, "tovu0"), TOVU_EMU_STREAM=stream,
               TOVU_EMU_TRACE=trace, TOVU_EMU_SPEED="0")
    with open(os.path.join(work, "console"), "a") as console:
        subprocess.run([os.path.join(build, "tovu"), "-d", "-df", os.path.join(work, "tovu0"),
                        "-lf", os.path.join(state, "tovu.log"), "-co", conf, "-rf", "",
                        "-lt", str(DAY_MS)] + list(extra), env=env, stdout=console,
                       stderr=console, check=True)
    pid = None
    for _ in range(100000):
        if os.path.exists(trace):
            text = open(trace).read()
            if pid is None:
                for line in text.splitlines():
                    if line.startswith("open pid="):
                        pid = int(line.split()[1].split("=")[1])
            if text.endswith("get_data end\n"):
                break
        time.sleep(0.01)
    if pid is None or pid < 2:
        raise RuntimeError("the daemon never opened the device")
    os.kill(pid, signal.SIGTERM)
    while os.path.exists("/proc/%d" % pid):
        try:
            with open("/proc/%d/stat" % pid) as s:
                if s.read().split(")")[-1].split()[0] == "Z":
                    break
        except OSError:
            break
        time.sleep(0.01)


def simulate(simlog, work, cell, seed, days, capacity, age_after):
    """Raw stream, log and truth of DAYS days; with AGE_AFTER the capacity is
    10 % lower after that many days."""
    def sim(tag, hours, cap, start_ms, start_soc, seed_line):
        args = [simlog, "--cell", cell, "--seed", str(seed), "--hours", str(hours),
                "--capacity-mah", str(cap), "--start-ms", str(start_ms),
                "--raw", os.path.join(work, tag + ".raw"), "--log", os.path.join(work, tag + ".log"),
                "--truth", os.path.join(work, tag + ".truth.csv")]
        if start_soc is not None:
            args += ["--start-soc", "%.4f" % start_soc]
        if not seed_line:
            args.append("--no-seed-line")
        subprocess.run(args, check=True)
        return (open(os.path.join(work, tag + ".raw")).readlines(),
                open(os.path.join(work, tag + ".log")).readlines(),
                open(os.path.join(work, tag + ".truth.csv")).readlines())
    start = 1735689600000
    if not age_after:
        raw, log, truth = sim("all", 24 * days, capacity, start, None, True)
        return raw, log, truth[1:], truth[0], [capacity] * days
    raw, log, truth = sim("young", 24 * age_after, capacity, start, None, True)
    soc = float(truth[-1].split(",")[1])
    raw2, log2, truth2 = sim("old", 24 * (days - age_after), capacity * 0.9,
                             start + 24 * age_after * 3600000, soc, False)
    return (raw + raw2, log + log2, truth[1:] + truth2[1:], truth[0],
            [capacity] * age_after + [capacity * 0.9] * (days - age_after))


def continuous_days(a, work, cell, seed, capacity):
    """One simlog run cut into days of 17280 rows: (seed raw line, days)."""
    days = a.days + 1
    raw, log, truth, header, caps = simulate(a.simlog, work, cell, seed, days, capacity,
                                             a.age_after)
    rows = 17280
    out = []
    for d in range(days):
        out.append({"raw": raw[1 + d * rows:1 + (d + 1) * rows], "log": log[d * rows:(d + 1) * rows],
                    "truth": truth[d * rows:(d + 1) * rows], "cap": caps[d], "shutdown": False})
    return raw[0], header, out


def rundown_days(a, work, cell, seed, capacity):
    """Days simulated one by one, the state of charge carried over; the days
    in --rundowns begin on the charger from low charge, charge to full and are
    then used until the phone shuts down (the log ends at the cut-off; the
    phone charges while off for two hours and the next day starts full). With
    --age-after the capacity is 10 % lower after that day."""
    rundowns = [int(x) for x in a.rundowns.split(",") if x]
    t = 1735689600000
    soc = 85.0
    out = []
    seed_line = None
    header = None

    def sim(tag, profile, hours, cap, start_soc, first):
        args = [a.simlog, "--cell", cell, "--seed", str(seed * 1000 + len(out) * 10 + len(tag)),
                "--profile", profile, "--hours", str(hours), "--capacity-mah", str(cap),
                "--start-ms", str(t), "--start-soc", "%.4f" % start_soc,
                "--raw", os.path.join(work, "s.raw"), "--log", os.path.join(work, "s.log"),
                "--truth", os.path.join(work, "s.truth.csv")]
        if not first:
            args.append("--no-seed-line")
        subprocess.run(args, check=True)
        return (open(os.path.join(work, "s.raw")).readlines(),
                open(os.path.join(work, "s.log")).readlines(),
                open(os.path.join(work, "s.truth.csv")).readlines())

    for d in range(1, a.days + 2):
        cap = capacity * (0.9 if a.age_after and d > a.age_after else 1.0)
        first = seed_line is None
        if d in rundowns:
            raw, log, truth = sim("c", "charge", 6, cap, min(soc, 30.0), first)
            if first:
                seed_line, raw = raw[0], raw[1:]
            header = truth[0]
            truth = truth[1:]
            # Ten minutes after the charge to full ended.
            end = len(log)
            for k in range(1, len(log)):
                if float(log[k - 1].split(",")[5]) > 0 and float(log[k].split(",")[5]) == 0:
                    end = min(len(log), k + 120)
                    break
            raw, log, truth = raw[:end], log[:end], truth[:end]
            t = int(log[-1].split(",")[1]) + 5000
            raw2, log2, truth2 = sim("dd", "discharge", 24, cap,
                                     float(truth[-1].split(",")[1]), False)
            truth2 = truth2[1:]
            cut = len(log2)
            for k in range(len(log2)):
                if float(log2[k].split(",")[5]) > 0:
                    cut = k
                    break
            raw += raw2[:cut]
            log += log2[:cut]
            truth += truth2[:cut]
            out.append({"raw": raw, "log": log, "truth": truth, "cap": cap, "shutdown": True})
            t = int(log[-1].split(",")[1]) + 2 * 3600000
            soc = 98.0
        else:
            raw, log, truth = sim("m", "mixed", 24, cap, soc, first)
            if first:
                seed_line, raw = raw[0], raw[1:]
            header = truth[0]
            truth = truth[1:]
            out.append({"raw": raw, "log": log, "truth": truth, "cap": cap, "shutdown": False})
            t = int(log[-1].split(",")[1]) + 5000
            soc = float(truth[-1].split(",")[1])
    return seed_line, header, out


def one_run(a, cell, seed, capacity=3000.0):
    work = tempfile.mkdtemp(prefix="tovu-days-")
    try:
        if a.rundowns:
            seed_line, header, days = rundown_days(a, work, cell, seed, capacity)
        else:
            seed_line, header, days = continuous_days(a, work, cell, seed, capacity)
        state = os.path.join(work, "state")
        os.mkdir(state)
        bat = os.path.join(state, "battery")
        os.mkdir(bat)
        conf = os.path.join(state, "tovu.conf")
        open(conf, "w").close()
        print("\n== cell %s, seed %d%s%s: %d nights, %d days" %
              (cell, seed, ", capacity -10 %% after day %d" % a.age_after if a.age_after else "",
               ", run-downs on days " + a.rundowns if a.rundowns else "", a.days, len(days)))
        if a.gauge_fixed:
            print("(the gauge's charge_full stays at %.0f mAh)" % capacity)
        print("night  decision   capacity(source)      next-day RMS: installed  replaced  hand")
        previous_last = seed_line
        for night in range(1, a.days + 1):
            day = days[night - 1]
            gauge = capacity if a.gauge_fixed else day["cap"]
            with open(os.path.join(bat, "charge_full"), "w") as f:
                f.write("%d\n" % (gauge * 1000))
            # The day's measurements and, unless the phone shuts down at its
            # end, the first of the next day, which starts the next generation
            # (the log left holds that one row and is emptied: the next
            # night's run logs it again). A day that ends in a shutdown stays
            # the current log until the next start rotates it.
            lines = [previous_last] + day["raw"]
            if not day["shutdown"]:
                lines.append(days[night]["raw"][0])
            run_daemon(a.build, work, state, lines, conf)
            previous_last = day["raw"][-1]
            if day["shutdown"]:
                # The emulator serves its last measurement again for the
                # SIGTERM that stands in for the shutdown: a phone that dies
                # logs no such row.
                current = os.path.join(state, "tovu.log")
                kept = open(current).readlines()
                if len(kept) > 1 and kept[-1].split(",")[1] == kept[-2].split(",")[1]:
                    with open(current, "w") as f:
                        f.writelines(kept[:-1])
                print("%5d  (the phone shut down at the cut-off: off for the night)" % night)
                continue
            open(os.path.join(state, "tovu.log"), "w").close()
            cal = run([os.path.join(a.build, "calibrate/tovu-calibrate"), "-lf",
                       os.path.join(state, "tovu.log"), "-co", conf, "-df", bat, "-rf",
                       os.path.join(state, "status")])
            decision = [l for l in cal.stdout.splitlines() if l.startswith("Decision: ")]
            installed = bool(decision) and decision[-1].startswith("Decision: installed")
            hist = open(os.path.join(state, "calibration.csv")).read().splitlines()[-1].split(",")
            # The next day, scored.
            nxt = os.path.join(work, "next.log")
            with open(nxt, "w") as f:
                f.writelines(days[night]["log"])
            nxt_truth = os.path.join(work, "next.truth.csv")
            with open(nxt_truth, "w") as f:
                f.write(header)
                f.writelines(days[night]["truth"])
            score = rms_points(a.build, nxt, conf, nxt_truth, work)
            replaced = ""
            if installed and os.path.exists(conf + ".previous"):
                replaced = "%.2f" % rms_points(a.build, nxt, conf + ".previous", nxt_truth, work)
            # Hand calibration on the same days, with the true capacity.
            day_logs = []
            for d in range(max(0, night - 7), night):
                p = os.path.join(work, "hand-%d.log" % d)
                with open(p, "w") as f:
                    f.writelines(days[d]["log"])
                day_logs.append(p)
            hand = os.path.join(work, "hand.conf")
            open(hand, "w").close()
            h = run([os.path.join(a.build, "tovu"), "-n"] + day_logs +
                    ["-nt", "%.0f" % day["cap"], "-ts", "5000", "-co", hand, "-wf"])
            hand_score = "%.2f" % rms_points(a.build, nxt, hand, nxt_truth, work) \
                if h.returncode == 0 else "(fit: %s)" % h.stdout.strip().splitlines()[-1][:40]
            print("%5d  %-9s  %8s mAh (%-11s)  %20.2f  %8s  %s" %
                  (night, "installed" if installed else "kept", hist[4], hist[5], score, replaced,
                   hand_score))
            if not installed and decision:
                print("       " + decision[-1][len("Decision: "):][:110])
    finally:
        if not os.environ.get("TOVU_KEEP"):
            shutil.rmtree(work)
        else:
            print("kept " + work)


def phone_run(a):
    """The bundled phone recording cut into its two days as the daemon's daily
    generations would be (the recording is a log: no daemon run), calibrated
    with the gauge's charge_full (3725 mAh), the second day held out and
    scored against the phone's own gauge."""
    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "phone")
    work = tempfile.mkdtemp(prefix="tovu-phone-")
    try:
        rows = open(os.path.join(examples, "phone-44h.log")).readlines()
        truth = open(os.path.join(examples, "phone-44h.truth.csv")).readlines()
        t0 = int(rows[0].split(",")[1])
        first = sum(1 for r in rows if int(r.split(",")[1]) - t0 < DAY_MS)
        with open(os.path.join(work, "tovu.log.2"), "w") as f:
            f.writelines(rows[:first])
        day2 = os.path.join(work, "tovu.log.1")
        with open(day2, "w") as f:
            f.writelines(rows[first:])
        day2_truth = os.path.join(work, "day2.truth.csv")
        with open(day2_truth, "w") as f:
            f.write(truth[0])
            f.writelines(truth[1 + first:])
        open(os.path.join(work, "tovu.log"), "w").close()
        bat = os.path.join(work, "battery")
        os.mkdir(bat)
        with open(os.path.join(bat, "charge_full"), "w") as f:
            f.write("3725000\n")
        conf = os.path.join(work, "tovu.conf")
        open(conf, "w").close()
        cal = run([os.path.join(a.build, "calibrate/tovu-calibrate"), "-lf",
                   os.path.join(work, "tovu.log"), "-co", conf, "-df", bat, "-rf",
                   os.path.join(work, "status")])
        print("\n== the bundled phone recording: day 1 (%d rows) fitted, day 2 (%d rows) held out"
              % (first, len(rows) - first))
        print("\n".join("   " + l for l in cal.stdout.splitlines()))
        defaults = os.path.join(work, "defaults.conf")
        open(defaults, "w").close()
        hand = os.path.join(work, "hand.conf")
        open(hand, "w").close()
        run([os.path.join(a.build, "tovu"), "-n", os.path.join(work, "tovu.log.2"), "-nt", "3725",
             "-ts", "20000", "-co", hand, "-wf"])
        readme = os.path.join(work, "readme.conf")
        open(readme, "w").close()
        run([os.path.join(a.build, "tovu"), "-n", os.path.join(examples, "phone-discharge.log"),
             "-nt", "3725", "-ns", "100", "-co", readme, "-wf"])
        print("day 2 against the phone's gauge, RMS points: calibrated %.2f, hand (-n day 1 -nt 3725"
              " -ts 20000) %.2f, README's fit (phone-discharge.log -ns 100) %.2f, defaults %.2f" %
              (rms_points(a.build, day2, conf, day2_truth, work),
               rms_points(a.build, day2, hand, day2_truth, work),
               rms_points(a.build, day2, readme, day2_truth, work),
               rms_points(a.build, day2, defaults, day2_truth, work)))
    finally:
        shutil.rmtree(work)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build")
    p.add_argument("simlog")
    p.add_argument("--cells", default="hv,nmc18650")
    p.add_argument("--seeds", default="1,2")
    p.add_argument("--days", type=int, default=7)
    p.add_argument("--age-after", type=int, default=0)
    p.add_argument("--phone", action="store_true", help="the bundled phone recording only")
    p.add_argument("--rundowns", default="", help="days (from 1) that charge to full and run down to the cut-off")
    p.add_argument("--gauge-fixed", action="store_true", help="charge_full stays at the first capacity")
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    if a.phone:
        phone_run(a)
        return 0
    for cell in a.cells.split(","):
        for seed in a.seeds.split(","):
            one_run(a, cell, int(seed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
