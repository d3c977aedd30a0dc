// The user's prefs.xml and the installed version file as the launcher reads them.
#include <tinyxml2.h>

#include "FuzzCheck.h"
#include "app/Prefs.h"

namespace {

using qavra::launcher::PrefsValues;

// An absent value passes. A present one must be non-empty and have no whitespace at either end: "a
// b" passes, while " a" fails because the first match is at index 0. The empty test comes first,
// since size() - 1 would wrap for an empty string.
bool trimmedText(const std::optional<std::string>& value) {
    if (!value) return true;
    const char* ws = " \t\r\n\f\v";
    return !value->empty() && value->find_first_of(ws) != 0 && value->find_last_of(ws) != value->size() - 1;
}

void writePrefs(const std::filesystem::path& file, const PrefsValues& v) {
    tinyxml2::XMLDocument doc;
    auto* root = doc.NewElement("Prefs");
    doc.InsertEndChild(root);
    auto add = [&](const char* name, const std::optional<std::string>& value) {
        // An absent value gets no element at all, so it can read back as absent and not as an
        // empty text.
        if (!value) return;
        auto* e = doc.NewElement(name);
        e->SetText(value->c_str());
        root->InsertEndChild(e);
    };
    add("DL_VER_CUR", v.dlVerCurOverride);
    add("SERVER_URL", v.serverUrl);
    add("LANGUAGE", v.language);
    add(qavra::launcher::QAVRA_WEB_LAUNCHER_URL_OVERRIDE_KEY, v.webLauncherURLOverrideFromPrefs);
    FUZZ_CHECK(doc.SaveFile(file.c_str()) == tinyxml2::XML_SUCCESS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = fuzz::scratchFolder() / "prefs.xml";
    fuzz::writeFile(file, data, size);

    const PrefsValues values = qavra::launcher::ReadPrefsFile(file);
    FUZZ_CHECK(trimmedText(values.dlVerCurOverride) && trimmedText(values.serverUrl) &&
               trimmedText(values.language) && trimmedText(values.webLauncherURLOverrideFromPrefs));
    // Values that contain no carriage return survive a rewrite (XML reads a bare CR as a line end).
    auto noCr = [](const std::optional<std::string>& v) { return !v || v->find('\r') == std::string::npos; };
    // One carriage return in any of the four values skips the whole rewrite, not just that value's
    // comparison.
    if (noCr(values.dlVerCurOverride) && noCr(values.serverUrl) && noCr(values.language) &&
        noCr(values.webLauncherURLOverrideFromPrefs)) {
        // The copy has its own name so that prefs.xml still holds the raw input for the version
        // reader at the end.
        const auto copy = fuzz::scratchFolder() / "prefs_copy.xml";
        writePrefs(copy, values);
        const PrefsValues again = qavra::launcher::ReadPrefsFile(copy);
        FUZZ_CHECK(again.dlVerCurOverride == values.dlVerCurOverride && again.serverUrl == values.serverUrl &&
                   again.language == values.language &&
                   again.webLauncherURLOverrideFromPrefs == values.webLauncherURLOverrideFromPrefs);
    }

    // Runs on the same raw bytes whatever the prefs reader made of them; no result is expected of
    // it.
    const auto installed = qavra::launcher::ReadInstalledVersionFile(file);
    (void)installed;
    return 0;
}
