#!/usr/bin/env bash
# The cl100k_base ranks are vendored; check them so a damaged copy fails setup, not a run.
set -euo pipefail
cd "$(dirname "$0")/../.."
echo "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7  data/tiktoken/cl100k_base.tiktoken" \
  | sha256sum -c --quiet - || { echo "cl100k_base.tiktoken is damaged" >&2; exit 1; }
