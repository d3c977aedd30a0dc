"""HTML pages of the development identity service and content host."""

from html import escape

_STYLE = """
body{margin:0;font-family:"DejaVu Sans",Arial,sans-serif;background:#14181f;color:#eef1f5}
main{max-width:420px;margin:48px auto;padding:32px;background:#1f2530;border-radius:12px;
box-shadow:0 8px 32px rgba(0,0,0,.45)}
h1{margin:0 0 8px;font-size:26px;color:#ff6b1a}
p{line-height:1.45}
label{display:block;margin:14px 0 4px;font-size:14px;color:#b8c0cc}
input{width:100%;box-sizing:border-box;padding:10px;border:1px solid #3a4352;border-radius:6px;
background:#11151b;color:#eef1f5;font-size:15px}
button{margin-top:22px;width:100%;padding:12px;border:0;border-radius:6px;background:#ff6b1a;
color:#fff;font-size:16px;font-weight:bold;cursor:pointer}
.error{padding:10px;border-radius:6px;background:#5c1f1f;color:#ffd6d6}
.hint{font-size:13px;color:#8f99a8}
.langs a,.foot a{color:#ffb380;margin-right:10px;font-size:13px}
a.button{display:block;margin-top:22px;padding:12px;border-radius:6px;background:#ff6b1a;color:#fff;
font-size:16px;font-weight:bold;text-align:center;text-decoration:none}
.slides{position:relative;height:240px;overflow:hidden;border-radius:8px}
.slide{position:absolute;inset:0;display:flex;align-items:center;justify-content:center;
font-size:24px;font-weight:bold;opacity:0;animation:cycle 12s infinite}
.slide:nth-child(1){background:#27456b}.slide:nth-child(2){background:#6b2745;animation-delay:4s}
.slide:nth-child(3){background:#2d6b27;animation-delay:8s}
@keyframes cycle{0%{opacity:0}5%{opacity:1}33%{opacity:1}38%{opacity:0}100%{opacity:0}}
"""

# The launcher's languages, each named in its own language.
LANGUAGES = (("en", "English"), ("fr", "Fran\u00e7ais"), ("de", "Deutsch"), ("es", "Espa\u00f1ol"),
             ("it", "Italiano"), ("ja", "\u65e5\u672c\u8a9e"), ("ko", "\ud55c\uad6d\uc5b4"),
             ("nl", "Nederlands"), ("zh", "\u4e2d\u6587"))


def language_links(address_of):
    """One link per language; `address_of(code)` gives each link's address."""
    return "".join('<a href="%s">%s</a>' % (escape(address_of(code)), name) for code, name in LANGUAGES)


def page(title, body, lang="en", script=""):
    return ("<!DOCTYPE html><html lang=\"%s\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width\"><title>%s</title>"
            "<style>%s</style></head><body>%s%s</body></html>"
            % (escape(lang), escape(title), _STYLE, body, script)).encode("utf-8")


def auto_submit_script(delay_ms):
    return ("<script>window.addEventListener('load',function(){setTimeout(function(){"
            "document.getElementById('kc-form').submit();},%d);});</script>" % int(delay_ms))


def login_form(action, username, password, error, language_links, registration_url, auto_delay_ms, locale):
    error_html = '<p class="error">%s</p>' % escape(error) if error else ""
    body = ("<main><h1>Sign in to Qavra</h1><p class=\"hint\">Local development backend. "
            "The demo account is filled in; press Sign in.</p>%s"
            "<form id=\"kc-form\" method=\"post\" action=\"%s\">"
            "<label for=\"username\">Email</label>"
            "<input id=\"username\" name=\"username\" type=\"text\" autocomplete=\"username\" value=\"%s\">"
            "<label for=\"password\">Password</label>"
            "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" value=\"%s\">"
            "<button id=\"kc-login\" type=\"submit\">Sign in</button></form>"
            "<p class=\"foot\">New to Qavra? <a id=\"kc-registration\" href=\"%s\">Create an account</a></p>"
            "<p class=\"langs\">%s</p></main>"
            % (error_html, escape(action), escape(username), escape(password), escape(registration_url),
               language_links))
    script = auto_submit_script(auto_delay_ms) if auto_delay_ms is not None and not error else ""
    return page("Sign in to Qavra", body, locale or "en", script)


def registration_form(action, email, password, error, language_links, login_url, auto_delay_ms, locale):
    error_html = '<p class="error">%s</p>' % escape(error) if error else ""
    body = ("<main><h1>Create your Qavra account</h1>%s"
            "<form id=\"kc-form\" method=\"post\" action=\"%s\">"
            "<label for=\"email\">Email</label>"
            "<input id=\"email\" name=\"email\" type=\"text\" value=\"%s\">"
            "<label for=\"password\">Password</label>"
            "<input id=\"password\" name=\"password\" type=\"password\" value=\"%s\">"
            "<label for=\"password-confirm\">Confirm password</label>"
            "<input id=\"password-confirm\" name=\"password-confirm\" type=\"password\" value=\"%s\">"
            "<button type=\"submit\">Register</button></form>"
            "<p class=\"foot\">Already have an account? <a id=\"kc-login-link\" href=\"%s\">Sign in</a></p>"
            "<p class=\"langs\">%s</p></main>"
            % (error_html, escape(action), escape(email), escape(password), escape(password), escape(login_url),
               language_links))
    script = auto_submit_script(auto_delay_ms) if auto_delay_ms is not None and not error else ""
    return page("Create your Qavra account", body, locale or "en", script)


def launcher_page(user, language_links, locale):
    """The signed-in page; "ride" (beside it) leads on to the launcher's code redirect."""
    body = ("<main><h1>You are signed in</h1><p>Signed in as %s. Press Ride to start Qavra.</p>"
            "<p><a id=\"ride\" class=\"button\" href=\"ride\">Ride</a></p><p class=\"langs\">%s</p></main>"
            % (escape(user), language_links))
    return page("Qavra", body, locale or "en")


def error_page(title, text):
    return page(title, "<main><h1>%s</h1><p class=\"error\">%s</p></main>" % (escape(title), escape(text)))


def slideshow(welcome, article_url, auto_open):
    heading = "Welcome to Qavra!" if welcome else "Qavra"
    intro = ("Your account is ready. The game is being prepared for your first ride."
             if welcome else "You are signed in. The game starts when it is up to date.")
    body = ("<main><h1 id=\"heading\">%s</h1><p>%s</p><div class=\"slides\">"
            "<div class=\"slide\">New roads on the islands</div><div class=\"slide\">Season 1 events</div>"
            "<div class=\"slide\">Ride with friends</div></div>"
            "<p class=\"foot\"><a id=\"news\" href=\"%s\" target=\"_blank\">Read the news</a></p></main>"
            % (heading, intro, escape(article_url)))
    script = ("<script>window.addEventListener('load',function(){setTimeout(function(){"
              "document.getElementById('news').click();},300);});</script>" if auto_open else "")
    return page("Qavra launcher", body, script=script)


def simple(title, text, links=()):
    items = "".join("<a href=\"%s\">%s</a>" % (escape(href), escape(label)) for href, label in links)
    return page(title, "<main><h1>%s</h1><p>%s</p><p class=\"foot\">%s</p></main>"
                % (escape(title), escape(text), items))
