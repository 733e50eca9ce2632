#!/usr/bin/env python3
"""bench/page: from a page in kestrion-browser against the emulated token, against
in-process references measured in the same run, alternating rounds.

Every figure is a ratio to a reference no change of the project can move, or an absolute
cost (min / median / max over the rounds):
  digest 1 and 64 MiB, sync and with callbacks: throughput page / in-process hashing
      of the same bytes (gost-engine)
  sign, small content, detached GOST 2012-256: sync, with callbacks one at a time and
      3000 queued at once: throughput page / in-process CMS_sign with a software key,
      after one untimed signature (printed apart: the key and certificate are read from
      the token then, as the reference makes its key before timing)
  queued digest of 1 and of 20 MiB: the page's time per call until the burst has
      returned, in ms; each call copies its text, which it keeps until a worker is done
      with it, so each copy lands in memory the process has not touched
  CPU ms and minor page faults per call, beside the 64 MiB digests, the queued calls and CMS:
      a run of the same page with no calls is taken from a run with them. The CPU is the
      whole call's (the copy, the hash, the queue); the faults are nearly all the copy's.
      Fault counts do not depend on the machine's load: a copy into fresh 4 KiB pages
      takes one a page (16384 per 64 MiB), into huge pages one per 2 MiB
  a fresh page fault: wall and CPU time of a first touch of a 4 KiB page of a new
      mapping, on this machine (20 times dearer on some virtual machines than on others:
      what a plain copy costs above memory speed), and one copy of 20 MiB at memory speed
  peak memory of a 64 MiB digest above the page's own string / payload
  CMS over 20 MiB of the page's text, detached and attached, sign and verify: time of
      the page's call / time of `openssl cms -binary` (gost engine, a software key of the
      same kind) over the same text after its start-up, that is less the same job over
      no content; the attached sign also with callbacks ("cb"), its 27 MiB result handed
      back from the worker. Their faults are nearly all the texts' copies both ways
  a queued cmsDecrypt of 20 MiB of Cyrillic: the page's ms per call, beside its CPU and
      faults; its result crosses to the page as UTF-16

The page times its calls with performance.now(), to the microsecond (Date.now() counts
whole milliseconds).

"floor" is the same ratio of the two sides' fastest rounds. On a shared machine another
load stretches single rounds on either side by half or more; the fastest round of each
side is the one least touched by it, so the floor shows a systematic cost the medians
can hide and a spread that is only noise. openssl's side of a CMS figure is two runs,
so its floor is its fastest run over the text less its fastest over no content: the
fastest of the differences, never larger than that, would pick a round whose run over
no content was slowed, and raise the floor.

With --fragment GIB the whole run is on fragmented memory, as a long-running machine's:
page_fragment (as root) gives back every other 4 KiB page of GIB GiB and holds huge
pages until only a few free 2 MiB blocks are left, so each huge page of a call is made by
compaction or falls back to small pages. The kernel's compaction and huge-page counters
over the run are printed beside the figures.

  run_page_bench.py BUILD_DIR [--rounds 5] [--fragment GIB]
"""
import argparse, os, re, shutil, statistics, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MiB = 1 << 20


def run(cmd, env=None, mem=None, usage=None):
    if mem:
        cmd = ["/usr/bin/time", "-f", "%M", "-o", mem] + cmd
    if usage:
        cmd = ["/usr/bin/time", "-f", "%U %S %R", "-o", usage] + cmd
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(cmd), r.stdout.decode(), r.stderr.decode()))
    return r.stdout.decode()


def wall_ms(cmd):
    start = time.perf_counter()
    run(cmd)
    return (time.perf_counter() - start) * 1000


# Compaction stalls and failures, and huge pages made or fallen back from, at a fault.
def vmstat():
    keys = ("compact_stall", "compact_fail", "thp_fault_alloc", "thp_fault_fallback", "thp_collapse_alloc")
    with open("/proc/vmstat") as f:
        values = dict(line.split() for line in f)
    return {k: int(values.get(k, 0)) for k in keys}


def spread(values):
    return "%8.3f / %8.3f / %8.3f" % (min(values), statistics.median(values), max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--memory-only", action="store_true")
    ap.add_argument("--only", help="figures whose names begin with one of these, comma-separated "
                                   "(\"peak\" for the memory figures)")
    ap.add_argument("--fragment", type=int, metavar="GIB",
                    help="run on fragmented memory: GIB GiB punched to single free pages")
    a = ap.parse_args()
    b = lambda *p: os.path.join(os.path.abspath(a.build), *p)
    browser, ref = b("bin", "kestrion-browser"), b("bin", "page_ref")
    work = tempfile.mkdtemp(prefix="bench-page-")
    fragmenter = None
    try:
        if a.fragment:
            fragmenter = subprocess.Popen([b("bin", "page_fragment"), str(a.fragment)], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, text=True)
            line = fragmenter.stdout.readline()
            if not line.startswith("ready"):
                sys.exit("page_fragment failed")
            print("fragmented memory, " + line.strip())
        counters = vmstat()
        os.mkdir(os.path.join(work, "plugin"))
        os.symlink(b("lib", "libkestrion.so"), os.path.join(work, "plugin", "libkestrion.so"))
        os.symlink(b("lib", "libqxpkcs11sorna.so"), os.path.join(work, "plugin", "libqxpkcs11sorna.so"))
        marks = os.path.join(work, "marks")
        os.mkdir(marks, 0o700)
        env = dict(os.environ, QXEMU_STATE_DIR=os.path.join(work, "state"),
                   KESTRION_PIN_MARKS_DIR=marks)
        common = os.path.join(ROOT, "tests", "pages_plugin", "common.js")
        page = os.path.join(HERE, "page_bench.js")
        params = os.path.join(work, "params.js")
        mem = os.path.join(work, "mem")
        firsts = []
        usage = {}

        def browse(bench, peak=False):
            with open(params, "w") as f:
                f.write("const BENCH = %s;\n" % bench)
            out = run([browser, "--timeout", "900", "--plugin", os.path.join(work, "plugin", "libkestrion.so"),
                       common, params, page], env=env, mem=mem if peak else None, usage=mem if not peak else None)
            with open(mem) as f:
                last = f.read().split()
            if peak:
                return int(last[-1]) * 1024
            # CPU seconds and minor faults of the whole run (the last line of time's output).
            usage["last"] = (float(last[-3]) + float(last[-2]), int(last[-1]))
            f = re.search(r"^first (.*)$", out, re.M)
            if f:
                firsts.append(float(f.group(1)))
            m = re.search(r"^(ms|handle) (.*)$", out, re.M)
            return float(m.group(2)) if m and m.group(1) == "ms" else (m.group(2) if m else out)

        # A certificate for a key on the token, issued by a throw-away CA.
        request = browse('{mode: "prepare"}')
        ca = lambda *p: os.path.join(work, *p)
        with open(ca("req.pem"), "w") as f:
            f.write(request)
        ossl = lambda *args: run(["openssl", args[0], "-engine", "gost"] + list(args[1:]))
        ossl("genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", ca("ca.key"))
        ossl("req", "-new", "-x509", "-key", ca("ca.key"), "-subj", "/CN=Bench CA", "-days", "30", "-out", ca("ca.pem"))
        ossl("x509", "-req", "-in", ca("req.pem"), "-CA", ca("ca.pem"), "-CAkey", ca("ca.key"), "-set_serial", "7",
             "-days", "10", "-out", ca("cert.pem"))
        cert = open(ca("cert.pem")).read()
        handle = browse('{mode: "import", cert: %s}' % repr(cert).replace("'", '"'))

        # openssl's side of the CMS figures: the CA's own key signs, its certificate verifies.
        cms_mib = 20
        text_file, empty_file = ca("text"), ca("empty")
        with open(text_file, "w") as f:
            unit = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/"
            f.write(unit * ((cms_mib << 20) // len(unit)))
        open(empty_file, "w").close()

        def ossl_cms(job, content, out=os.devnull):
            detached = job.endswith("-detached")
            if job.startswith("sign"):
                return ["openssl", "cms", "-engine", "gost", "-sign", "-binary", "-noattr", "-in", content,
                        "-signer", ca("ca.pem"), "-inkey", ca("ca.key"), "-outform", "PEM",
                        "-out", out] + ([] if detached else ["-nodetach"])
            message = "%s.%s.pem" % (content, "detached" if detached else "attached")
            if not os.path.exists(message):
                run(ossl_cms("sign" + job[len("verify"):], content, message))
            return ["openssl", "cms", "-engine", "gost", "-verify", "-binary", "-in", message, "-inform", "PEM",
                    "-CAfile", ca("ca.pem"), "-out", os.devnull] + (["-content", content] if detached else [])

        def after_startup(job):
            return lambda: (wall_ms(ossl_cms(job, text_file)), wall_ms(ossl_cms(job, empty_file)))

        ca_text = repr(open(ca("ca.pem")).read()).replace("'", '"')
        reps = {1: 20, 64: 2}
        # (name, page's bench, reference, kind, calls in the page's run or 0 when the
        # copy's CPU and faults are not counted)
        cases = []
        for mib in (1, 64):
            for queued in (False, True):
                cases.append(("digest %2d MiB %-9s / in-process" % (mib, "callbacks" if queued else "sync"),
                              '{mode: "digest", mib: %d, reps: %s, queued: %s}'
                              % (mib, "%d" if mib == 64 else reps[mib], str(queued).lower()),
                              [ref, "hash", str(mib), str(reps[mib])], "throughput", reps[mib] if mib == 64 else 0))
        for how, n in (("sync", 300), ("callbacks", 300), ("queued", 3000)):
            cases.append(("sign small %-9s / CMS_sign" % how,
                          '{mode: "sign", handle: "%s", reps: %d, how: "%s"}' % (handle, n, how),
                          [ref, "sign", "300"], "throughput", 0))
        # 20 MiB: a text of many huge pages, where the copy's fresh memory costs the most.
        # No reference: the figure is the page's own ms per call, beside its CPU and faults.
        for mib, n in ((1, 50), (20, 8)):
            cases.append(("queued %d MiB return, ms per call" % mib, '{mode: "return", mib: %d, reps: %%d}' % mib,
                          None, "copy", n))
        # The attached signature with callbacks: its big result crosses to the page from
        # the worker, through the main thread's queue.
        for job, queued in (("sign-detached", False), ("sign", False), ("sign", True), ("verify-detached", False),
                            ("verify", False)):
            cases.append(("cms %-15s %d MiB / openssl cms" % (job + (" cb" if queued else ""), cms_mib),
                          '{mode: "cms", job: "%s", mib: %d, reps: %%d, handle: "%s", ca: %s, queued: %s}'
                          % (job, cms_mib, handle, ca_text, str(queued).lower()),
                          after_startup(job), "time", 1))
        # A big result beyond Latin-1 handed back: the envelope's content, Cyrillic UTF-8
        # that the browser decodes to UTF-16 for the page.
        cases.append(("cms decrypt cb %d MiB Cyrillic, ms per call" % cms_mib,
                      '{mode: "decrypt", mib: %d, reps: %%d, handle: "%s"}' % (cms_mib, handle), None, "copy", 2))
        if a.memory_only:
            cases = []
        only = a.only.split(",") if a.only else None
        if only:
            cases = [c for c in cases if any(c[0].startswith(p) for p in only)]
        ratios = {c[0]: [] for c in cases}
        absolute = {c[0]: [] for c in cases}
        per_call = {c[0]: [] for c in cases}  # (CPU ms, minor faults) per call
        parts = {c[0]: [] for c in cases}  # a reference of two runs: (with content, without)
        peaks = {"sync": [], "callbacks": []}
        faults, copies = [], []
        for r in range(a.rounds):
            # The machine's cost of a fresh page now, and a copy at memory speed.
            faults.append([float(x) * 1e6 for x in run([ref, "fault", "16384"]).split()])
            copies.append(float(run([ref, "copy", "20", "8"])) * 1000)
            for name, bench, refcmd, kind, calls in cases:
                page_bench = bench % calls if calls else bench
                order = (0, 1) if r % 2 == 0 else (1, 0)
                got = {}
                for k in order:
                    if k == 0:
                        got[0] = browse(page_bench)
                        if calls:
                            with_calls = usage["last"]
                            browse(bench % 0)
                            none = usage["last"]
                            per_call[name].append(((with_calls[0] - none[0]) * 1000 / calls,
                                                   (with_calls[1] - none[1]) / calls))
                    elif refcmd is not None:
                        got[1] = refcmd() if callable(refcmd) else float(run(refcmd)) * 1000
                        if isinstance(got[1], tuple):
                            parts[name].append(got[1])
                            got[1] = got[1][0] - got[1][1]
                if kind == "copy":  # no reference: the page's own ms
                    ratios[name].append(got[0])
                    absolute[name].append((got[0], got[0]))
                    continue
                ratios[name].append(got[1] / got[0] if kind == "throughput" else got[0] / got[1])
                absolute[name].append((got[0], got[1]))
            # Peak memory above the page's own 64 MiB string, over the payload.
            if only and "peak" not in only:
                continue
            base = browse('{mode: "memory", mib: 64, call: "none"}', peak=True)
            for call in ("sync", "callbacks"):
                peaks[call].append((browse('{mode: "memory", mib: 64, call: "%s"}' % call, peak=True) - base) / (64 * MiB))
        print("%-40s %s" % ("fresh 4 KiB page fault, us wall / CPU",
                            " / ".join("%.2f" % statistics.median(x[i] for x in faults) for i in (0, 1))
                            + "   (min %.2f, max %.2f wall)" % (min(x[0] for x in faults), max(x[0] for x in faults))))
        print("%-40s %s" % ("copy of 20 MiB at memory speed, ms", spread(copies)))
        print("%-40s %-32s %-8s %-25s %s" % ("figure", "ratio min / median / max", "floor",
                                             "median ms page / ref", "per call: CPU ms, faults"))
        for name, _, _, kind, calls in cases:
            pm = statistics.median(x[0] for x in absolute[name])
            rm = statistics.median(x[1] for x in absolute[name])
            lows = (min(x[0] for x in absolute[name]), min(x[1] for x in absolute[name]))
            if parts[name]:
                lows = (lows[0], min(x[0] for x in parts[name]) - min(x[1] for x in parts[name]))
            floor = lows[1] / lows[0] if kind == "throughput" else lows[0] / lows[1]
            extra = ""
            if per_call[name]:
                extra = "%9.1f %8.0f" % (statistics.median(x[0] for x in per_call[name]),
                                         statistics.median(x[1] for x in per_call[name]))
            if kind == "copy":
                print("%-40s %s   %-6s   %9.3f / %9s   %s" % (name, spread(ratios[name]), "", pm, "", extra))
            else:
                print("%-40s %s   %6.3f   %9.3f / %9.3f   %s" % (name, spread(ratios[name]), floor, pm, rm, extra))
        for call in ("sync", "callbacks"):
            if peaks[call]:
                print("%-40s %s" % ("peak above string / payload, 64 MiB %s" % call, spread(peaks[call])))
        if firsts:
            print("%-40s %s   (ms, not in the ratios)" % ("sign first call of a page", spread(firsts)))
        after = vmstat()
        print("kernel over the run: " + ", ".join("%s %d" % (k, after[k] - counters[k]) for k in sorted(counters)))
    finally:
        if fragmenter:
            fragmenter.stdin.close()
            fragmenter.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
