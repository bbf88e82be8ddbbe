"""Ending what a test made of the caching layer and the fact graph. A wrapper lives as long as
its process (its registry and its exit hook hold it), and so does its DuckDB outbox with the
database's worker threads: a test process that makes thousands of them closes each once done."""


def close_caching_wrappers(*classes, timeout=5):
    """Closes the flush thread of every wrapper in the registries of classes, then, once the
    thread has ended, its outbox connection."""
    for cls in classes:
        for wrapper in list(cls._INSTANCES.values()):
            flusher = getattr(wrapper, "_flusher", None)
            if flusher is not None:
                flusher.close(timeout=timeout)
                if flusher.is_alive():
                    continue  # still writing: its connection stays open
            db = getattr(wrapper, "_db", None)
            if db is not None:
                db.close()


def close_fact_graph(graph_cls):
    """Closes the connection of the DuckDB fact graph graph_cls holds (its process-wide instance)."""
    graph = graph_cls._instance
    if graph is not None and getattr(graph, "conn", None) is not None:
        graph.conn.close()
