"""Milvus Lite (a local file database behind pymilvus' MilvusClient) and langchain_milvus over it."""

import pytest


def test_milvus_client_local_file(tmp_path, no_network):
    from pymilvus import MilvusClient

    client = MilvusClient(str(tmp_path / "m.db"))
    try:
        client.create_collection("docs", dimension=4)
        rows = [
            {"id": 1, "vector": [1.0, 0.0, 0.0, 0.0], "text": "east", "org": "a"},
            {"id": 2, "vector": [0.0, 1.0, 0.0, 0.0], "text": "north", "org": "a"},
            {"id": 3, "vector": [0.9, 0.1, 0.0, 0.0], "text": "east-ish", "org": "b"},
        ]
        assert client.insert("docs", rows)["insert_count"] == 3

        hits = client.search("docs", data=[[1.0, 0.05, 0.0, 0.0]], limit=2, output_fields=["text"])
        assert [h["entity"]["text"] for h in hits[0]] == ["east", "east-ish"]

        scoped = client.search("docs", data=[[1.0, 0.05, 0.0, 0.0]], limit=2,
                               filter='org == "b"', output_fields=["text"])
        assert [h["entity"]["text"] for h in scoped[0]] == ["east-ish"]
    finally:
        client.close()

    reopened = MilvusClient(str(tmp_path / "m.db"))
    try:
        assert reopened.has_collection("docs")
        assert reopened.get("docs", ids=[2], output_fields=["text"])[0]["text"] == "north"
    finally:
        reopened.close()


def test_langchain_milvus_store(tmp_path, no_network):
    from langchain_core.embeddings import DeterministicFakeEmbedding
    from langchain_milvus import Milvus

    store = Milvus(
        embedding_function=DeterministicFakeEmbedding(size=16),
        collection_name="notes",
        connection_args={"uri": str(tmp_path / "lc.db")},
        auto_id=True,
    )
    texts = ["alpha text", "beta text", "gamma text"]
    store.add_texts(texts, metadatas=[{"n": i} for i in range(3)])
    hit = store.similarity_search("beta text", k=1)[0]  # same text, same fake vector
    assert hit.page_content == "beta text" and hit.metadata["n"] == 1
