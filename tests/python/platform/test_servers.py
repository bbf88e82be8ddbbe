"""Real servers started by the test run: Chroma's server, Milvus Lite, PostgreSQL with TLS."""

import os
import uuid

import pytest

from fakes.embeddings import fake_embedding


# --------------------------------------------------------------------------- Chroma


def test_chroma_server_adds_and_queries_over_http(chroma_server):
    client = chroma_server.http_client()
    assert client.heartbeat() > 0
    name = f"docs-{uuid.uuid4().hex[:8]}"
    col = client.create_collection(name, metadata={"hnsw:space": "cosine"})
    texts = ["cats purr and sleep", "stock markets fell sharply", "kittens chase string"]
    col.add(ids=["a", "b", "c"], documents=texts,
            embeddings=[fake_embedding(t, 64) for t in texts],
            metadatas=[{"org_id": "o1", "role_level": 1}, {"org_id": "o2", "role_level": 1},
                       {"org_id": "o1", "role_level": 5}])

    hit = col.query(query_embeddings=[fake_embedding("stock markets fell sharply", 64)],
                    n_results=1)
    assert hit["ids"] == [["b"]] and hit["documents"] == [["stock markets fell sharply"]]
    assert hit["distances"][0][0] == pytest.approx(0.0, abs=1e-5)

    scoped = col.query(query_embeddings=[fake_embedding("cats purr and sleep", 64)],
                       n_results=3,
                       where={"$and": [{"org_id": "o1"}, {"role_level": {"$lte": 2}}]})
    assert scoped["ids"] == [["a"]]

    # a second client sees the same server-side data
    again = chroma_server.http_client().get_collection(name)
    assert again.count() == 3
    assert os.listdir(chroma_server.path)  # persisted in the server's data directory
    client.delete_collection(name)


# --------------------------------------------------------------------------- Milvus Lite


def test_milvus_lite_through_langchain_milvus(milvus_lite_uri, hash_embeddings):
    from langchain_core.documents import Document
    from langchain_milvus import Milvus

    store = Milvus(embedding_function=hash_embeddings,
                   connection_args={"uri": milvus_lite_uri}, collection_name="docs",
                   auto_id=True)
    ids = store.add_documents([
        Document("cats purr and sleep", metadata={"org_id": "o1"}),
        Document("stock markets fell sharply", metadata={"org_id": "o2"}),
        Document("kittens chase string", metadata={"org_id": "o2"})])
    assert len(ids) == 3 and os.path.exists(milvus_lite_uri)

    (doc, score), *_ = store.similarity_search_with_score("stock markets fell sharply", k=3)
    assert doc.page_content == "stock markets fell sharply"
    assert score == pytest.approx(0.0, abs=1e-4)

    only_o2 = store.similarity_search("cats purr and sleep", k=3, expr='org_id == "o2"')
    assert sorted(d.page_content for d in only_o2) == ["kittens chase string",
                                                        "stock markets fell sharply"]
    assert ("query", 1) in hash_embeddings.calls

    # reopening the same file finds the data again
    reopened = Milvus(embedding_function=hash_embeddings,
                      connection_args={"uri": milvus_lite_uri}, collection_name="docs",
                      auto_id=True)
    assert len(reopened.similarity_search("kittens chase string", k=5)) == 3


def test_milvus_lite_uri_is_fresh_per_test(milvus_lite_uri):
    assert milvus_lite_uri.endswith(".db") and not os.path.exists(milvus_lite_uri)


# --------------------------------------------------------------------------- PostgreSQL


def test_postgres_over_tls(postgres_server):
    import psycopg2

    with psycopg2.connect(**postgres_server.connect_kwargs(sslmode="require")) as conn:
        with conn.cursor() as cur:
            cur.execute("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")
            assert cur.fetchone() == (True,)
            cur.execute("SELECT current_database(), current_user, inet_server_addr()::text")
            assert cur.fetchone() == (postgres_server.dbname, postgres_server.user,
                                      "127.0.0.1/32")
            cur.execute("CREATE TEMP TABLE t (k text PRIMARY KEY, v jsonb)")
            cur.execute("INSERT INTO t VALUES (%s, %s)", ("a", '{"n": 1}'))
            cur.execute("SELECT v->>'n' FROM t WHERE k = %s", ("a",))
            assert cur.fetchone() == ("1",)
    conn.close()

    # the self-signed certificate verifies for 127.0.0.1
    conn = psycopg2.connect(**postgres_server.connect_kwargs(sslmode="verify-full"))
    conn.close()
    conn = psycopg2.connect(postgres_server.dsn())
    conn.close()


@pytest.mark.parametrize("sslmode,password,message", [
    ("disable", None, "no encryption"),
    ("require", "wrong", "password authentication failed"),
], ids=["plaintext", "bad-password"])
def test_postgres_refuses_plaintext_and_bad_passwords(postgres_server, sslmode, password,
                                                      message):
    import psycopg2

    kw = postgres_server.connect_kwargs(sslmode=sslmode)
    if password is not None:
        kw["password"] = password
    with pytest.raises(psycopg2.OperationalError, match=message):
        psycopg2.connect(connect_timeout=5, **kw)
