#!/usr/bin/env bash
# requests-html and its JavaScript renderer pyppeteer, installed WITHOUT their dependency pins, and
# pyppeteer pointed at Debian's Chromium so it never downloads a browser of its own.
#
# Why not in requirements/runtime.txt: pyppeteer 2.0.0 (the last release) requires websockets<11 and
# urllib3<2, while google-genai (langchain-google-genai), langgraph-sdk and langsmith need
# websockets>=13/14/15 and kubernetes (chromadb) needs urllib3>=2.8. pyppeteer uses urllib3 only for
# its Chromium download (never used here) and imports websockets.legacy.client, which the pinned
# websockets still ships. requests-html's other dependencies (pyquery, fake-useragent, parse, w3lib,
# beautifulsoup4, pyee, appdirs, tqdm, certifi) are pinned in runtime.txt / constraints.txt.
# `pip check` therefore reports pyppeteer's websockets/urllib3 pins, its importlib-metadata
# (it imports the standard library's importlib.metadata) and requests-html's "bs4" (a dummy
# distribution; the bs4 module comes from beautifulsoup4): expected, not a fault.
#
# Chromium: pyppeteer launches `executablePath` when given, else
#   $PYPPETEER_HOME/local-chromium/$PYPPETEER_CHROMIUM_REVISION/chrome-linux/chrome
# (PYPPETEER_HOME defaults to ~/.local/share/pyppeteer, the revision to pyppeteer's own), and
# downloads it only if that path does not exist. requests-html passes no executablePath, so this
# step makes that path a symlink to Debian's /usr/bin/chromium (QM_CHROMIUM overrides) for the
# current HOME / PYPPETEER_HOME. Callers using pyppeteer directly can pass
# executablePath='/usr/bin/chromium' instead. As root, Chromium needs '--no-sandbox' (requests-html
# passes it by default).
#
# Usage: 30-requests-html.sh <venv python>. Idempotent.
set -euo pipefail
PY=${1:?usage: $0 <venv python>}
CHROMIUM=${QM_CHROMIUM:-/usr/bin/chromium}

have() {  # have DIST VERSION: the venv holds exactly that version
  "$PY" - "$1" "$2" <<'PYEOF'
import sys
from importlib.metadata import version, PackageNotFoundError
try:
    sys.exit(0 if version(sys.argv[1]) == sys.argv[2] else 1)
except PackageNotFoundError:
    sys.exit(1)
PYEOF
}

if ! have requests-html 0.10.0 || ! have pyppeteer 2.0.0; then
  req=$(mktemp --suffix=.txt)
  trap 'rm -f "$req"' EXIT
  cat >"$req" <<'EOF'
requests-html==0.10.0 --hash=sha256:cb8a78cf829c4eca9d6233f28524f65dd2bfaafb4bdbbc407f0a0b8f487df6e2
pyppeteer==2.0.0 --hash=sha256:96f4c574fb36f1d15e02746303ab742b98941f0da58337187e7c1d2ef982adea
EOF
  echo "requests-html: installing requests-html 0.10.0 and pyppeteer 2.0.0 without their dependency pins"
  "$PY" -m pip install -q --disable-pip-version-check --no-deps --require-hashes -r "$req"
fi

[ -x "$CHROMIUM" ] || { echo "requests-html: $CHROMIUM not found (Debian package chromium)" >&2; exit 1; }
exe=$("$PY" -c 'from pyppeteer.chromium_downloader import chromium_executable; print(chromium_executable())')
if [ "$(readlink -- "$exe" 2>/dev/null)" != "$CHROMIUM" ]; then
  echo "requests-html: linking $exe -> $CHROMIUM"
  mkdir -p "$(dirname "$exe")"
  ln -sfn "$CHROMIUM" "$exe"
fi
