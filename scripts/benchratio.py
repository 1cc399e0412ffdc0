"""Pairs BM_<figure> with BM_<figure>_Baseline medians and prints ratios."""
import json
import re
import sys


# BMC request counts a run, for the figures that report them.
requests = {}
# Peak resident sets (MB), for the figures that report them.
peaks = {}


def medians(paths):
    found = {}
    requests.clear()
    peaks.clear()
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("aggregate_name") != "median":
                    continue
                name = b["run_name"]
                if "requests" in b:
                    requests[name] = b["requests"]
                if "peak_rss_mb" in b:
                    peaks[name] = b["peak_rss_mb"]
                if "items_per_second" in b:
                    found[name] = (b["items_per_second"], "items/s")
                elif "bytes_per_second" in b:
                    found[name] = (b["bytes_per_second"], "bytes/s")
                else:
                    found[name] = (b["real_time"], b.get("time_unit", "ns"))
    return found


def main():
    found = medians(sys.argv[1:])
    print(f"{'figure':<44} {'ours':>14} {'baseline':>14} {'ratio':>7}"
          "  (ratio above 1 = faster than the baseline)")
    for name in sorted(found):
        m = re.match(r"(BM_\w+?)_Baseline(/.*)?$", name)
        if m:
            continue
        base = re.sub(r"^(BM_\w+?)(/|$)", r"\1_Baseline\2", name, count=1)
        if base not in found:
            continue
        (ours, unit), (theirs, _) = found[name], found[base]
        # Rates: ours / baseline; times: baseline / ours. Above 1 is
        # always faster than the baseline.
        if unit.endswith("/s"):
            ratio = ours / theirs if theirs else float("nan")
        else:
            ratio = theirs / ours if ours else float("nan")
        print(f"{name:<44} {ours:>14.0f} {theirs:>14.0f} {ratio:>7.3f}  ({unit})")
        if name in requests and base in requests:
            print(f"{'  BMC requests a run':<44} {requests[name]:>14.1f} {requests[base]:>14.1f}")
    for name in sorted(peaks):
        print(f"{name + ' peak RSS (MB)':<44} {peaks[name]:>14.1f}")


if __name__ == "__main__":
    main()
