#!/usr/bin/python3
"""The backend's pages in a real WebKitGTK view (run under xvfb-run): the self-submitting login
page ends in the code redirect, the language variant finishes on a kc_locale address, a language
link on the page after a wrong password shows the sign-in page in that language, and the
slideshow's news link asks for a new window."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import GLib, Gtk, WebKit2
except (ImportError, ValueError) as e:  # no WebKitGTK bindings on this machine
    print("skipped: %s" % e)
    sys.exit(77)

from test_devserver import CONFIG, MARKER, REDIRECT, DevServer, login_query  # noqa: E402

TIMEOUT_S = 30


class Browser:
    """One web view in a window; records what the launcher's navigation watch would see."""

    def __init__(self, allow_popups=False):
        self.window = Gtk.Window()
        self.view = WebKit2.WebView()
        settings = self.view.get_settings()
        settings.set_javascript_can_open_windows_automatically(allow_popups)
        self.window.add(self.view)
        self.window.set_default_size(800, 600)
        self.window.show_all()
        self.redirects = []
        self.finished = []
        self.new_windows = []
        self.done = None
        self.on_finished = None  # called with each finished address, to act on the page
        self.view.connect("load-changed", self._load_changed)
        self.view.connect("create", self._create)

    def _load_changed(self, view, event):
        uri = view.get_uri()
        if event == WebKit2.LoadEvent.REDIRECTED:
            self.redirects.append(uri)
            if uri.startswith(REDIRECT):
                view.stop_loading()  # the launcher never loads the redirect address
        elif event == WebKit2.LoadEvent.FINISHED:
            self.finished.append(uri)
            if self.on_finished:
                self.on_finished(uri)
        self._check()

    def script(self, text):
        self.view.evaluate_javascript(text, -1, None, None, None, None, None)

    def _create(self, view, action):
        self.new_windows.append(action.get_request().get_uri())
        self._check()
        return None

    def _check(self):
        if self.done and self.done(self):
            Gtk.main_quit()

    def run(self, uri, done):
        self.done = done
        expired = []

        def give_up():
            expired.append(True)
            Gtk.main_quit()
            return False

        timer = GLib.timeout_add_seconds(TIMEOUT_S, give_up)
        self.view.load_uri(uri)
        Gtk.main()
        if not expired:
            GLib.source_remove(timer)
        self.window.destroy()


class WebKitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DevServer("--auto-submit", "--auto-submit-delay-ms", "100")
        cls.addClassCleanup(cls.server.stop)

    def login_url(self):
        return "%s/realms/%s/protocol/openid-connect/auth?%s" % (self.server["identity"], CONFIG["realm"], login_query())

    def test_self_submitting_login_page_reaches_the_code_redirect(self):
        self.server.control(login_locale="")
        browser = Browser()
        browser.run(self.login_url(), lambda b: any(u.startswith(REDIRECT) for u in b.redirects))
        codes = [u for u in browser.redirects if u.startswith(REDIRECT)]
        self.assertEqual(len(codes), 1, browser.redirects)
        self.assertIn(MARKER, codes[0])
        self.assertEqual(self.server.requests("/realms/%s/login-actions/authenticate" % CONFIG["realm"])[-1]
                         ["login"], "accepted")

    def test_language_variant_finishes_on_a_marked_address(self):
        self.server.control(login_locale="fr")
        browser = Browser()
        browser.run(self.login_url(), lambda b: any(u.startswith(REDIRECT) for u in b.redirects))
        self.server.control(login_locale="")
        self.assertTrue(any("kc_locale=fr" in u for u in browser.finished), browser.finished)

    def test_a_language_link_after_a_wrong_password_shows_the_page_in_that_language(self):
        self.server.control(login_locale="", auto_submit=False)
        self.addCleanup(self.server.control, auto_submit=True)
        browser = Browser()

        def act(uri):
            if "/openid-connect/auth?" in uri and "kc_locale" not in uri:
                browser.script("document.getElementById('password').value = 'wrong';"
                               "document.getElementById('kc-form').submit();")
            elif "/login-actions/authenticate?" in uri:
                browser.script("Array.from(document.querySelectorAll('.langs a'))"
                               ".find(function (a) { return a.href.indexOf('kc_locale=ja') >= 0; }).click();")

        browser.on_finished = act
        browser.run(self.login_url(), lambda b: any("kc_locale=ja" in u for u in b.finished))
        shown = [u for u in browser.finished if "kc_locale=ja" in u]
        self.assertEqual(len(shown), 1, browser.finished)
        self.assertIn("/openid-connect/auth?", shown[0])
        asked = [r for r in self.server.requests() if "kc_locale=ja" in r["query"]]
        self.assertEqual([r["status"] for r in asked], [200])
        self.assertEqual(self.server.requests("/realms/%s/login-actions/authenticate" % CONFIG["realm"])[-1]
                         ["login"], "rejected")

    def test_news_link_asks_for_a_new_window(self):
        browser = Browser(allow_popups=True)
        browser.run(self.server["content"] + "/static/web/launcher/embed.html?autoopen=1",
                    lambda b: bool(b.new_windows))
        self.assertEqual(browser.new_windows, [self.server["content"] + "/static/web/launcher/article.html"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
