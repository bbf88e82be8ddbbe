"""get_neighbours at depth 3 over 1M facts against the same recursive query
written by hand on the graph's own connection and table, in the same run.

Run after a build (scripts/dev-test.sh stages the package):
    PYTHONPATH=build/dev/stage .venv/bin/python bench/bench_kgraph_neighbours.py [--facts N]
Prints the median time per walk of both and their ratio (target <= 1.2).
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAGE = os.path.join(ROOT, "build", "dev", "stage")
if os.path.isdir(STAGE) and STAGE not in sys.path:
    sys.path.insert(0, STAGE)

NEIGHBOURS_SQL = """
WITH RECURSIVE hop(n, s, p, o) AS (
    SELECT 1, subject, predicate, obj FROM facts
    WHERE subject = ? OR obj = ?
    UNION ALL
    SELECT n + 1, f.subject, f.predicate, f.obj
    FROM facts f
    JOIN hop h ON f.subject = h.o
    WHERE n < ?
)
SELECT s, p, o FROM hop;
"""

SCOPED_SQL = """
WITH RECURSIVE hop(n, s, p, o) AS (
    SELECT 1, subject, predicate, obj FROM facts
    WHERE (subject = ? OR obj = ?) AND org_id = ? AND (user_id = ? OR user_id IN ('', '0') OR user_id IS NULL)
    UNION ALL
    SELECT n + 1, f.subject, f.predicate, f.obj
    FROM facts f
    JOIN hop h ON f.subject = h.o
    WHERE n < ? AND f.org_id = ? AND (f.user_id = ? OR f.user_id IN ('', '0') OR f.user_id IS NULL)
)
SELECT s, p, o FROM hop;
"""


class NullStore:
    """The mirror is not part of this measurement."""

    def add_texts(self, texts, metadatas=None, ids=None):
        return ids


def install_null_registry():
    registry = types.ModuleType("quillmere.vectorstores.factory")
    registry.VectorStoreFactory = type("VectorStoreFactory", (), {"get_store": staticmethod(NullStore)})
    sys.modules["quillmere.vectorstores.factory"] = registry


def fill(conn, facts, entities, users, orgs):
    # Bulk load in one statement; ids follow no recipe here, only their uniqueness matters.
    conn.execute(
        """
        INSERT INTO facts
        SELECT sha256(CAST(i AS VARCHAR)),
               'e' || CAST(i % $entities AS VARCHAR),
               'p' || CAST(i % 17 AS VARCHAR),
               'e' || CAST(hash(i) % $entities AS VARCHAR),
               CASE WHEN i % 10 = 0 THEN '0' ELSE 'u' || CAST(hash(i + 1) % $users AS VARCHAR) END,
               'o' || CAST(hash(i + 2) % $orgs AS VARCHAR),
               current_timestamp,
               '{"user_id":"u","org_id":"o"}'
        FROM range($facts) t(i)
        """,
        {"facts": facts, "entities": entities, "users": users, "orgs": orgs},
    )


def paired(ours, baseline, entities, rounds):
    """Times both sides walk by walk, back to back and in alternating order, so that
    the load of the machine falls on both alike. Returns the median per-round time
    per walk of each side, the median of the per-round ratios and the rows per walk."""
    t_ours, t_base, ratios = [], [], []
    rows = 0
    for r in range(rounds):
        so = sb = 0.0
        for i, e in enumerate(entities):
            order = ((ours, 0), (baseline, 1)) if (r + i) % 2 == 0 else ((baseline, 1), (ours, 0))
            for fn, side in order:
                start = time.perf_counter()
                n = len(fn(e))
                took = time.perf_counter() - start
                if side == 0:
                    so += took
                    rows += n
                else:
                    sb += took
        t_ours.append(so / len(entities))
        t_base.append(sb / len(entities))
        ratios.append(so / sb)
    return statistics.median(t_ours), statistics.median(t_base), statistics.median(ratios), rows // (rounds * len(entities))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--facts", type=int, default=1_000_000)
    ap.add_argument("--depth", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()

    install_null_registry()
    from quillmere.kgraph.providers.duckdb_sqlite.factweb import DuckSqliteGraph

    entities_total = max(args.facts // 5, 10)
    with tempfile.TemporaryDirectory() as folder:
        graph = DuckSqliteGraph(folder)
        t0 = time.perf_counter()
        fill(graph.conn, args.facts, entities_total, 1000, 10)
        print(f"loaded {args.facts} facts over {entities_total} entities in {time.perf_counter() - t0:.1f}s")
        conn = graph.conn
        probe = [f"e{(i * 7919) % entities_total}" for i in range(20)]
        depth = args.depth

        def ours(e):
            return graph.get_neighbours(e, depth)

        def baseline(e):
            return conn.execute(NEIGHBOURS_SQL, [e, e, depth]).fetchall()

        # Each scoped walk runs as the owner of one of the entity's own facts.
        owner = {e: conn.execute("SELECT user_id, org_id FROM facts WHERE subject = ? LIMIT 1", [e]).fetchone()
                 for e in probe}

        def ours_scoped(e):
            user, org = owner[e]
            return graph.get_neighbours(e, depth, user_id=user, org_id=org)

        def baseline_scoped(e):
            user, org = owner[e]
            return conn.execute(SCOPED_SQL, [e, e, org, user, depth, org, user]).fetchall()

        for e in probe[:3]:  # warm-up, and both sides agree
            assert sorted(tuple(d.values()) for d in ours(e)) == sorted(baseline(e))
            assert sorted(tuple(d.values()) for d in ours_scoped(e)) == sorted(baseline_scoped(e))
        t_o, t_b, ratio, rows = paired(ours, baseline, probe, args.rounds)
        print(f"depth {depth}, {len(probe)} entities, {rows} rows per walk on average")
        print(f"hand-written query: {t_b * 1e3:8.2f} ms per walk")
        print(f"get_neighbours:     {t_o * 1e3:8.2f} ms per walk")
        print(f"ratio get_neighbours / hand-written = {ratio:.3f} (target <= 1.2)")
        t_o, t_b, ratio, rows = paired(ours_scoped, baseline_scoped, probe, args.rounds)
        print(f"scoped to one user and organisation ({rows} rows per walk): hand-written {t_b * 1e3:.2f} ms, "
              f"get_neighbours {t_o * 1e3:.2f} ms, ratio {ratio:.3f}")


if __name__ == "__main__":
    main()
