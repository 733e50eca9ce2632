#!/usr/bin/env python3
"""CMS through the facade against `openssl cms` (Debian's gost engine) doing the
same job from files, in the same run, alternating rounds.

For each size and job it prints min / median / max over the rounds of
  time:   the facade call's seconds / openssl's wall seconds (whole process)
  after start-up: the facade call's seconds / openssl's wall seconds less those of the
          same job over one byte (its start-up, key and certificate reads and the
          encodings that do not grow with the content)
  memory: the facade process's peak / openssl's peak
and the facade's median peak against the goal 1.25 x (input + output) + 32 MiB.
Co-signing adds a signer with a digest the message lacks; `openssl cms -resign` can
only reuse a digest an existing signer's attributes hold, so its reference is a second
signer of the same digest (no hashing of the content).

With --instructions it counts instead, once, what a loaded machine does not move: the
instructions under valgrind's callgrind and, in a run of its own, the minor page faults
of the facade call and of openssl's process, each less those of the same job over one
byte. Work that grows with the content shows in the instructions (a second hash,
base64: the GOST hash takes some 87 an input byte); a copy into fresh memory costs few
instructions but a fault a 4 KiB page, 5 120 for 20 MiB.

  run_cms.py BUILD_DIR [--sizes 1,20,100] [--rounds 3] [--jobs sign,...] [--instructions]
"""
import argparse, os, re, shutil, statistics, subprocess, sys, tempfile, time

MiB = 1 << 20
# Each detached job follows its attached one.
JOBS = ["sign", "sign-detached", "verify", "verify-detached", "cosign", "encrypt", "decrypt"]


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(cmd), r.stdout.decode(), r.stderr.decode()))
    return r.stdout.decode()


def timed(cmd, memfile):
    """Wall seconds and peak KiB of one process."""
    start = time.perf_counter()
    out = run(["/usr/bin/time", "-f", "%M", "-o", memfile] + cmd)
    wall = time.perf_counter() - start
    with open(memfile) as f:
        peak = int(f.read().split()[-1]) * 1024
    return wall, peak, out


def ossl(*args):
    return run(["openssl", args[0], "-engine", "gost"] + list(args[1:]))


def instructions(cmd, only=None):
    """Instructions one process runs (or its calls of the functions `only` names),
    counted by callgrind."""
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] +
                       (["--toggle-collect=" + only] if only else []) + cmd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    found = re.search(rb"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not found:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr.decode()[-2000:]))
    return int(found.group(1))


def faults(cmd, memfile):
    """Minor page faults of one openssl process."""
    run(["/usr/bin/time", "-f", "%R", "-o", memfile] + cmd)
    with open(memfile) as f:
        return int(f.read().split()[-1])


def pem(body_path, out_path):
    with open(body_path) as f, open(out_path, "w") as o:
        o.write("-----BEGIN CMS-----\n" + f.read() + "-----END CMS-----\n")


def spread(values):
    if not values:
        return "%-29s" % "-"
    return "%7.3f / %7.3f / %7.3f" % (min(values), statistics.median(values), max(values))


def prepare(bench, work, w, tag, data):
    """The facade's own messages over `data` and openssl's, and every job's two commands:
    the facade's arguments (inputs) and openssl's."""
    ours = {}
    for name, job in [("attached", "sign"), ("detached", "sign-detached"), ("enc", "encrypt")]:
        out = w("%s%s.b64" % (name, tag))
        run([bench, job, work, data, out])
        ours[name] = out
        pem(out, out + ".pem")
    # (with signed attributes: -resign reuses the message digest they hold)
    ossl("cms", "-sign", "-binary", "-nodetach", "-in", data, "-signer", w("sw256.pem"),
         "-inkey", w("sw256.key"), "-outform", "PEM", "-out", w("swsigned%s.pem" % tag))
    ossl("cms", "-encrypt", "-binary", "-gost89", "-in", data, "-outform", "PEM",
         "-out", w("swenc%s.pem" % tag), w("sw256.pem"))
    out = w("out")
    ca = w("ca.pem")
    return {
        "sign": ([data],
                 ["cms", "-sign", "-binary", "-nodetach", "-noattr", "-in", data, "-signer", w("sw256.pem"),
                  "-inkey", w("sw256.key"), "-outform", "PEM", "-out", out]),
        "sign-detached": ([data],
                          ["cms", "-sign", "-binary", "-noattr", "-in", data, "-signer", w("sw256.pem"),
                           "-inkey", w("sw256.key"), "-outform", "PEM", "-out", out]),
        "cosign": ([ours["attached"]],
                   ["cms", "-resign", "-binary", "-in", w("swsigned%s.pem" % tag), "-inform", "PEM",
                    "-signer", w("sw256b.pem"), "-inkey", w("sw256b.key"),
                    "-outform", "PEM", "-out", out]),
        "verify": ([ours["attached"]],
                   ["cms", "-verify", "-binary", "-in", ours["attached"] + ".pem", "-inform", "PEM",
                    "-CAfile", ca, "-out", out]),
        "verify-detached": ([ours["detached"], None, data],
                            ["cms", "-verify", "-binary", "-in", ours["detached"] + ".pem", "-inform",
                             "PEM", "-content", data, "-CAfile", ca, "-out", out]),
        "encrypt": ([data],
                    ["cms", "-encrypt", "-binary", "-gost89", "-in", data, "-outform", "PEM",
                     "-out", out, w("token256.pem")]),
        "decrypt": ([ours["enc"]],
                    ["cms", "-decrypt", "-binary", "-in", w("swenc%s.pem" % tag), "-inform", "PEM",
                     "-inkey", w("sw256.key"), "-recip", w("sw256.pem"), "-out", out]),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--sizes", default="1,20,100")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--jobs", default=",".join(JOBS))
    ap.add_argument("--instructions", action="store_true")
    a = ap.parse_args()
    bench = os.path.join(a.build, "bin", "bench_cms")
    if not os.path.exists(bench):
        bench = os.path.join(a.build, "bench", "cms", "bench_cms")
    work = tempfile.mkdtemp(prefix="bench-cms-")
    try:
        run([bench, "setup", work])
        w = lambda name: os.path.join(work, name)
        # The openssl side signs with software keys of the same kinds, issued by its own CA.
        ossl("genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", w("sw256.key"))
        ossl("genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", w("sw256b.key"))
        ossl("req", "-new", "-x509", "-key", w("sw256.key"), "-subj", "/CN=sw256", "-days", "30", "-out", w("sw256.pem"))
        ossl("req", "-new", "-x509", "-key", w("sw256b.key"), "-subj", "/CN=sw256b", "-days", "30", "-out", w("sw256b.pem"))
        mem = w("mem")
        jobs = a.jobs.split(",")
        if a.instructions:
            print("%-16s %5s  %-25s   %-6s   %s" % ("job", "MiB", "M instructions facade / openssl", "ratio",
                                                  "minor faults facade / openssl"))
        else:
            print("%-16s %5s  %-29s %-29s %-29s %s" % ("job", "MiB", "time facade/openssl", "after start-up",
                                                     "peak facade/openssl", "facade peak vs goal (MiB)"))
        tiny = w("tiny")
        with open(tiny, "wb") as f:
            f.write(b"x")
        startup = prepare(bench, work, w, "tiny", tiny)
        out = w("out")
        for size in [int(s) for s in a.sizes.split(",")]:
            data = w("data%d" % size)
            with open(data, "wb") as f:
                f.write(os.urandom(size * MiB))
            table = prepare(bench, work, w, str(size), data)
            for job in jobs:
                inputs, theirs = table[job]
                facade = lambda given: [bench, job, work, given[0], out] + ([given[2]] if len(given) > 2 else [])
                mine = facade(inputs)
                alone = ["openssl", startup[job][1][0], "-engine", "gost"] + startup[job][1][1:]
                if a.instructions:
                    only = "*runJob*"  # the facade call alone (bench_cms.cpp)
                    ossl_cmd = ["openssl", theirs[0], "-engine", "gost"] + theirs[1:]
                    call_faults = lambda cmd: int(run(cmd).split()[-3])
                    ours = (instructions(mine, only) - instructions(facade(startup[job][0]), only),
                            call_faults(mine) - call_faults(facade(startup[job][0])))
                    openssls = (instructions(ossl_cmd) - instructions(alone),
                                faults(ossl_cmd, mem) - faults(alone, mem))
                    print("%-16s %5d  %10.1f / %10.1f   %6.3f   %6d / %6d" % (
                        job, size, ours[0] / 1e6, openssls[0] / 1e6, ours[0] / openssls[0], ours[1], openssls[1]),
                        flush=True)
                    continue
                times, afterStart, peaks, ourPeaks, goals = [], [], [], [], []
                for r in range(a.rounds):
                    order = [0, 1] if r % 2 == 0 else [1, 0]
                    res = {}
                    for k in order:
                        if k == 0:
                            _, peak, text = timed(mine, mem)
                            secs = float(text.split()[-1])
                            io = os.path.getsize(inputs[0]) + os.path.getsize(out)
                            if len(inputs) > 2:
                                io += os.path.getsize(inputs[2])
                            res[0] = (secs, peak, io)
                        else:
                            try:
                                wall, peak, _ = timed(["openssl", theirs[0], "-engine", "gost"] + theirs[1:], mem)
                                base, _, _ = timed(alone, mem)
                            except SystemExit as e:
                                print("%-16s %5d  openssl refused this job: %s" % (job, size, str(e).splitlines()[-1]))
                                res = None
                                break
                            res[1] = (wall, peak, base)
                    if res is None:
                        break
                    times.append(res[0][0] / res[1][0])
                    if res[1][0] > res[1][2]:  # (at small sizes the noise can exceed the content's cost)
                        afterStart.append(res[0][0] / (res[1][0] - res[1][2]))
                    peaks.append(res[0][1] / res[1][1])
                    ourPeaks.append(res[0][1])
                    goals.append(1.25 * res[0][2] + 32 * MiB)
                if times:
                    peak = statistics.median(ourPeaks)
                    goal = statistics.median(goals)
                    print("%-16s %5d  %s  %s  %s  %6.0f / %6.0f %s" % (
                        job, size, spread(times), spread(afterStart), spread(peaks), peak / MiB, goal / MiB,
                        "ok" if peak <= goal else "OVER"), flush=True)
            os.remove(data)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
