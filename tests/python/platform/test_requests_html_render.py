"""requests-html's JavaScript renderer (pyppeteer) runs Debian's Chromium, never a downloaded one:
`quillmere provision` (its web step) links pyppeteer's expected browser path to it."""

import asyncio
import os
from pathlib import Path

import pytest

CHROMIUM = os.environ.get("QM_CHROMIUM", "/usr/bin/chromium")
PAGE = """<html><body><div id="out">static</div>
<script>document.getElementById('out').textContent = 'rendered ' + (6 * 7);</script>
</body></html>"""


def test_pyppeteer_resolves_to_debian_chromium():
    from pyppeteer.chromium_downloader import check_chromium, chromium_executable

    exe = Path(chromium_executable())
    assert check_chromium(), f"{exe} is missing: run quillmere provision web"
    assert exe.resolve() == Path(CHROMIUM).resolve()


@pytest.fixture
def event_loop_for_sync_api():
    """requests-html's sync API calls asyncio.get_event_loop(), which raises once any
    asyncio.run() in the process has finished (Python 3.11): it needs a loop set."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    asyncio.set_event_loop(None)
    loop.close()


def test_render_runs_page_script(event_loop_for_sync_api, no_network):
    from requests_html import HTML, HTMLSession

    session = HTMLSession()  # browser args default to ['--no-sandbox'] (needed as root)
    try:
        html = HTML(html=PAGE, session=session)
        html.render(timeout=60)
        assert html.find("#out", first=True).text == "rendered 42"
    finally:
        session.close()  # closes the browser too


def test_pyppeteer_direct_launch_with_executable_path(no_network):
    import pyppeteer

    async def run():
        browser = await pyppeteer.launch(executablePath=CHROMIUM, headless=True,
                                         args=["--no-sandbox"])
        try:
            page = await browser.newPage()
            await page.setContent(PAGE)
            return await page.evaluate("document.getElementById('out').textContent")
        finally:
            await browser.close()

    assert asyncio.run(run()) == "rendered 42"
