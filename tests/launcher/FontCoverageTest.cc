// Every text of every language file drawn in the launcher's faces: no character may fall to a
// box, and none may be drawn by a face the launcher's font configuration does not name (such a
// face is only there by chance on this machine, not because the launcher depends on it).
#include <gtest/gtest.h>
#include <pango/pangocairo.h>
#include <tinyxml2.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "app/HLocalization.h"
#include "gtk/BrandFonts.h"
#include "platform/Folders.h"

namespace fs = std::filesystem;
using namespace qavra::launcher;

namespace {

// The families the configuration puts in place of `face`, in its order.
std::vector<std::string> ConfiguredFamilies(const fs::path& conf, const std::string& face) {
    tinyxml2::XMLDocument doc;
    EXPECT_EQ(doc.LoadFile(conf.c_str()), tinyxml2::XML_SUCCESS) << conf;
    std::vector<std::string> families;
    const auto* root = doc.FirstChildElement("fontconfig");
    // Walks the match blocks and keeps those whose first test names `face`. Only the first test
    // and its first string are looked at, so the configuration has to name the face there. A file
    // that did not load has no root, and the result is empty.
    for (auto* match = root ? root->FirstChildElement("match") : nullptr; match;
         match = match->NextSiblingElement("match")) {
        const auto* test = match->FirstChildElement("test");
        const auto* name = test ? test->FirstChildElement("string") : nullptr;
        if (!name || !name->GetText() || face != name->GetText()) continue;
        for (auto* edit = match->FirstChildElement("edit"); edit; edit = edit->NextSiblingElement("edit")) {
            // A missing attribute is read as an empty string, since std::string must not be built
            // from null. Edits of anything but the family are skipped.
            if (std::string(edit->Attribute("name") ? edit->Attribute("name") : "") != "family") continue;
            for (auto* s = edit->FirstChildElement("string"); s; s = s->NextSiblingElement("string"))
                if (s->GetText()) families.emplace_back(s->GetText());
        }
    }
    return families;
}

// What Pango made of a text: the number of characters it found no glyph for, and the families it
// really used after falling back, which may differ from the one asked for.
struct Drawn {
    int unknownGlyphs = 0;
    std::set<std::string> families;
};

// Lays the text out and reads the outcome from the layout; nothing is painted.
Drawn Draw(PangoContext* context, const std::string& face, double size, const std::string& text) {
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, face.c_str());
    // Pango counts in 1/1024 of a point, so size 24 becomes 24576.
    pango_font_description_set_size(font, static_cast<int>(size * PANGO_SCALE));
    pango_layout_set_font_description(layout, font);
    // The layout has taken its own copy, so the description can be freed here.
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), -1);
    Drawn drawn;
    drawn.unknownGlyphs = pango_layout_get_unknown_glyphs_count(layout);
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    do {
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        // The iterator gives a null run at the end of every line. In a do-while loop `continue`
        // jumps to the condition, so the iterator still moves on.
        if (!run || !run->item->analysis.font) continue;
        PangoFontDescription* used = pango_font_describe(run->item->analysis.font);
        // The family name belongs to `used`; the set copies it before the description is freed.
        drawn.families.insert(pango_font_description_get_family(used));
        pango_font_description_free(used);
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
    g_object_unref(layout);
    return drawn;
}

// The characters of `text` that `face` cannot draw, or draws with a face outside `allowed`.
std::string Offending(PangoContext* context, const std::string& face, double size, const std::string& text,
                      const std::vector<std::string>& allowed) {
    std::string out;
    // Steps by whole UTF-8 characters, not bytes, and lays out each one alone to find the
    // culprits. A character without a glyph is listed as "x[box](Family) ", one from a foreign
    // face as "x(Family) ".
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
        const std::string c(p, g_utf8_next_char(p) - p);
        if (c == " ") continue;
        const Drawn d = Draw(context, face, size, c);
        bool foreign = d.unknownGlyphs > 0;
        for (const auto& f : d.families)
            if (std::find(allowed.begin(), allowed.end(), f) == allowed.end()) foreign = true;
        if (foreign) {
            out += c;
            if (d.unknownGlyphs > 0) out += "[box]";
            for (const auto& f : d.families) out += "(" + f + ")";
            out += " ";
        }
    }
    return out;
}

TEST(LauncherFonts, EveryLanguageFileTextIsDrawnByTheConfiguredFaces) {
    const fs::path resources = GetResourcesFolder();
    ASSERT_FALSE(resources.empty());
    // Has to come before the font map below is used, or the brand names would not be known when
    // the texts are laid out.
    ASSERT_TRUE(RegisterBrandFonts(resources));
    const fs::path conf = resources / "fonts" / "fonts.conf";
    // The brand faces at their control sizes and the boxes' face.
    const std::vector<std::pair<std::string, double>> faces = {
        {"QavraDisplay-Medium", 24}, {"QavraDisplay-Black", 16}, {"Helvetica", 20}};
    PangoFontMap* map = pango_cairo_font_map_new();
    PangoContext* context = pango_font_map_create_context(map);
    for (const auto& [face, size] : faces) {
        const auto allowed = ConfiguredFamilies(conf, face);
        // With an empty list every text would count as foreign; stopping here names the real
        // cause.
        ASSERT_FALSE(allowed.empty()) << face << " is not in " << conf;
        for (const char* lang : {"de", "en", "es", "fr", "it", "ja", "ko", "nl", "zh"}) {
            SCOPED_TRACE(std::string(face) + " " + lang);
            HLocalization loc(resources);
            auto bytes = loc.GetLanguage(lang);
            ASSERT_TRUE(bytes);
            HLocalization::TextMap texts;
            HLocalization::ParseProperties(bytes->data(), bytes->size(), texts);
            // An empty map would let the loop below pass without checking anything.
            ASSERT_FALSE(texts.empty());
            for (const auto& [key, text] : texts) {
                const Drawn drawn = Draw(context, face, size, text);
                bool foreign = false;
                for (const auto& f : drawn.families)
                    if (std::find(allowed.begin(), allowed.end(), f) == allowed.end()) foreign = true;
                // The whole text is judged first. The streamed part runs only on failure, so the
                // slow search character by character costs nothing when all is well.
                EXPECT_TRUE(drawn.unknownGlyphs == 0 && !foreign)
                    << key << " = " << text
                    << "\n  not drawn by the configured faces: " << Offending(context, face, size, text, allowed);
            }
        }
    }
    g_object_unref(context);
    g_object_unref(map);
}

}  // namespace
