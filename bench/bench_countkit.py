"""count_tokens against len(enc.encode_ordinary(t)) on the same texts, in one run.

count_tokens counts as encode_ordinary does (special-token markers are plain text to it), so
that is the baseline: the same work, the same counts (checked for every text; a difference stops
the run). For each size (about 20, 2,000 and 20,000 characters) the script makes more distinct
texts than the count cache holds, so every count of a round is a cold one (each round uses texts
the previous rounds have pushed out). Rounds (a warm-up, then --rounds, at least 5): within a
round the two sides take turns block by block, the side that goes first alternating, and the
round's ratio is count_tokens' total time over the baseline's; min / median / max of the
per-round ratios are printed (target <= 1.0 at every size). A last figure, for information,
shows cache hits: the same text counted again, against the raw encoding counting it afresh.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_countkit.py [--rounds R]
"""
import argparse
import random
import statistics
import time

from quillmere.context.countkit import count_tokens, enc

ALPHABET = (
    "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 .,;:!?-'\"()\n"
    "àéèêëïîôöùûüçñßø 漢字日本語中文 😀👍🎉 "
)
WORDS = ["memory", "user", "prefers", "tea", "meeting", "Thursday", "café", "東京", "😀", "the", "of",
         "project", "deadline", "résumé", "naïve", "budget", "2026-12-14", "and", "a", "report"]


def make_texts(count, size, seed):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        parts, n = [f"#{seed}-{i}"], 0
        while n < size:
            w = rng.choice(WORDS) if rng.random() < 0.8 else "".join(rng.choice(ALPHABET) for _ in range(6))
            parts.append(w)
            n += len(w) + 1
        out.append(" ".join(parts)[:size])
    return out


def time_per_text(fn, texts):
    t0 = time.perf_counter()
    for t in texts:
        fn(t)
    return (time.perf_counter() - t0) / len(texts)


def timed_counts(fn, texts):
    t0 = time.perf_counter()
    counts = [fn(t) for t in texts]
    return time.perf_counter() - t0, counts


def interleaved(ours, raw, texts, block, first):
    """Total seconds of both sides over the same texts, measured block by block with the
    side that runs first alternating, so a change in machine load hits both alike; every
    count is compared."""
    t_ours = t_raw = 0.0
    for n, i in enumerate(range(0, len(texts), block)):
        part = texts[i:i + block]
        if (n + first) % 2:
            (a, got), (b, want) = timed_counts(ours, part), timed_counts(raw, part)
        else:
            (b, want), (a, got) = timed_counts(raw, part), timed_counts(ours, part)
        t_ours, t_raw = t_ours + a, t_raw + b
        assert got == want, next(t for t, g, w in zip(part, got, want) if g != w)
    return t_ours, t_raw


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=8)
    args = ap.parse_args()
    if args.rounds < 5:
        ap.error("--rounds: at least 5")
    capacity = count_tokens.cache_info().maxsize
    raw = lambda t: len(enc.encode_ordinary(t))  # noqa: E731 - the baseline as a caller would write it

    worst = 0.0
    for size, per_round in ((20, 20_000), (2_000, 2_100), (20_000, 2_100)):
        per_round = max(per_round, capacity + 1)
        ratios, ours_times, raw_times = [], [], []
        for r in range(args.rounds + 1):  # round 0 warms up
            texts = make_texts(per_round, size, seed=size * 100 + r)
            ours, base = interleaved(count_tokens, raw, texts, block=max(1, 4_000 // size), first=r)
            if r:
                ratios.append(ours / base)
                ours_times.append(ours / len(texts))
                raw_times.append(base / len(texts))
        med = statistics.median(ratios)
        worst = max(worst, med)
        hot = texts[-1]
        count_tokens(hot)
        reps = [hot] * 20_000
        hit_ratio = time_per_text(count_tokens, reps) / time_per_text(raw, reps[:2_000])
        print(f"{size:>6} chars: count_tokens {statistics.median(ours_times) * 1e6:9.2f} us  "
              f"len(enc.encode_ordinary) {statistics.median(raw_times) * 1e6:9.2f} us (medians)  "
              f"cold ratio min/median/max {min(ratios):.2f} / {med:.2f} / {max(ratios):.2f}  "
              f"cache-hit ratio {hit_ratio:.1e}")
    print(f"worst median cold ratio {worst:.2f} (target <= 1.0)")


if __name__ == "__main__":
    main()
