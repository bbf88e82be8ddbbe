"""count_tokens against len(enc.encode(t)) on the same texts, in one run.

For each size (about 20, 2,000 and 20,000 characters) the script makes more distinct texts than
the count cache holds, so every count of a round is a cold one (each round uses texts the
previous rounds have pushed out), checks that both sides give identical counts, and prints the
best-of-rounds time per text of each side and their ratio (target <= 1.0 at every size). A
second ratio shows cache hits: the same text counted again against the raw encoding.

    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_countkit.py [--rounds R]
"""
import argparse
import random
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


def interleaved(ours, raw, texts, block):
    """Per-text times of both sides over the same texts, measured block by block with the
    side that runs first alternating, so a change in machine load hits both alike."""
    t_ours = t_raw = 0.0
    for i in range(0, len(texts), block):
        part = texts[i:i + block]
        if (i // block) % 2:
            t_ours += time_per_text(ours, part) * len(part)
            t_raw += time_per_text(raw, part) * len(part)
        else:
            t_raw += time_per_text(raw, part) * len(part)
            t_ours += time_per_text(ours, part) * len(part)
    return t_ours / len(texts), t_raw / len(texts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=8)
    args = ap.parse_args()
    capacity = count_tokens.cache_info().maxsize
    raw = lambda t: len(enc.encode(t))  # noqa: E731 - the baseline as a caller would write it

    worst = 0.0
    for size, per_round in ((20, 20_000), (2_000, 2_100), (20_000, 2_100)):
        per_round = max(per_round, capacity + 1)
        best_ours = best_raw = float("inf")
        for r in range(args.rounds):
            texts = make_texts(per_round, size, seed=size * 100 + r)
            ours, base = interleaved(count_tokens, raw, texts, block=max(1, 4_000 // size))
            best_ours, best_raw = min(best_ours, ours), min(best_raw, base)
            # Identical counts (the texts hold no special-token markers).
            for t in texts[:: max(1, len(texts) // 200)]:
                assert count_tokens(t) == raw(t), t
        ratio = best_ours / best_raw
        worst = max(worst, ratio)
        hot = texts[-1]
        count_tokens(hot)
        reps = [hot] * 20_000
        hit_ratio = time_per_text(count_tokens, reps) / time_per_text(raw, reps[:2_000])
        print(f"{size:>6} chars: count_tokens {best_ours * 1e6:9.2f} us  len(enc.encode) {best_raw * 1e6:9.2f} us"
              f"  cold ratio {ratio:5.2f}  cache-hit ratio {hit_ratio:6.3f}")
    print(f"worst cold ratio {worst:.2f} (target <= 1.0)")


if __name__ == "__main__":
    main()
