/*
 * Checks the launcher's texts from raw file bytes up to the strings it shows. Parser cases hand
 * byte strings straight to ParseProperties, while the fixture tests write small language files
 * into a temporary folder and drive an HLocalization built on it. SetLanguage is what loads texts,
 * so those tests call it before looking anything up. The resource tests read the shipped language
 * files and compare them with tables kept here, in both directions. The last test switches
 * languages under a scoped home folder and reads the outcome back from the log.
 */
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <map>

#include "app/HLocalization.h"
#include "log/Log.h"
#include "platform/Folders.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using qavra::test::readFile;
using qavra::test::TempDir;
using qavra::test::writeFile;

namespace {

// The map starts with an entry that no expected result contains, so every case also proves that
// ParseProperties drops what the map held before, even when the input is empty.
HLocalization::TextMap parse(const std::string& bytes) {
    HLocalization::TextMap m{{"stale", "entry"}};
    HLocalization::ParseProperties(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), m);
    return m;
}

TEST(PropertiesParser, EdgeCases) {
    using Map = std::map<std::string, std::string>;
    // One input and the whole map it must produce; comparing whole maps also catches entries that
    // should not have been stored.
    struct Case {
        const char* name;
        std::string bytes;
        Map expected;
    };
    const std::string bom = "\xEF\xBB\xBF";
    // Two cases traced: in "k=a=b" the first = ends the key and the second is skipped, leaving
    // "ab". In "k=\xC3\n=x\n" the byte 0xC3 announces a two-byte sequence, but a line feed
    // follows; swallowing that line feed would join both lines, so the lead byte has to stand
    // alone and the second line then stores "x" under the empty key.
    std::vector<Case> cases = {
        {"later key replaces earlier", "a=1\na=2\n", {{"a", "2"}}},
        {"blanks are kept around =", "k = v\n", {{"k ", " v"}}},
        {"second = is dropped", "k=a=b\n", {{"k", "ab"}}},
        {"\\n in a text is a line break", "k=line1\\nline2\n", {{"k", "line1\nline2"}}},
        {"\\n in a key stays", "a\\nb=x\n", {{"a\\nb", "x"}}},
        {"other backslashes are plain", "k=a\\tb\\\n", {{"k", "a\\tb\\"}}},
        {"comment line with =", "#c=1\nk=v\n", {{"k", "v"}}},
        {"# after a blank is no comment", " #c=1\n", {{" #c", "1"}}},
        {"# inside a text is kept", "k=a#b\n", {{"k", "a#b"}}},
        {"last line without line feed is lost", "a=1\nb=2", {{"a", "1"}}},
        {"CRLF like LF", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"lines without = and blank lines store nothing", "novalue\n\n\nk=v\n", {{"k", "v"}}},
        {"line starting with = uses the empty key", "=x\n", {{"", "x"}}},
        {"line ending after = stores empty text", "k=\n", {{"k", ""}}},
        {"byte-order mark joins the first key", bom + "k=v\n", {{bom + "k", "v"}}},
        {"UTF-8 texts kept byte for byte", "k=Über 日本 \xF0\x9F\x98\x80\n", {{"k", "Über 日本 \xF0\x9F\x98\x80"}}},
        // A lead byte counts as a sequence only with its continuation bytes; otherwise it is one plain byte
        // and what follows keeps its meaning (files saved as Latin-1).
        {"lead byte before the line end", "a=caf\xE9\nb=second\n", {{"a", "caf\xE9"}, {"b", "second"}}},
        {"lead byte before = and line end", "k=\xC3\n=x\n", {{"k", "\xC3"}, {"", "x"}}},
        {"lead byte in a key before =", "k\xC3=v\n", {{"k\xC3", "v"}}},
        {"four-byte lead with a short tail", "k=\xF0\x9F\nb=2\n", {{"k", "\xF0\x9F"}, {"b", "2"}}},
        {"lead byte ending a comment line", "#\xE9\nk=v\n", {{"k", "v"}}},
        {"continuation bytes alone are plain", "k=\x80\xBF\n", {{"k", "\x80\xBF"}}},
        {"cut sequence at the end is taken bytewise", "k=v\n\xE6\x97", {{"k", "v"}}},
        {"UTF-8 inside a comment still counts as text", "#\xC3\xA9\nk=v\n", {{"k", "v"}}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases) {
        auto m = parse(c.bytes);
        // Copying into an ordered std::map keeps the comparison independent of the container type
        // behind TextMap.
        EXPECT_EQ(Map(m.begin(), m.end()), c.expected) << c.name;
    }
}

// GoogleTest builds a new fixture object for each test, so language files written by one test do
// not reach the next.
class LocalizationFiles : public ::testing::Test {
protected:
    // The file name pattern is the one HLocalization looks up by language code. Calling this again
    // for the same code replaces the file, which the load-once test relies on.
    void put(const std::string& lang, const std::string& content) {
        writeFile(dir / ("messages_" + lang + ".properties"), content);
    }
    TempDir dir;
};

// A lookup tries the current language first and the English texts second. With "fr" set, "a" comes
// from the French file, "b" exists only in English, and "missing" is in neither, which gives an
// empty string and no error.
TEST_F(LocalizationFiles, GetTextFallsBackToEnglishThenEmpty) {
    put("en", "a=A en\nb=B en\n");
    put("fr", "a=A fr\n");
    HLocalization loc(dir.path());
    loc.SetLanguage("en");
    EXPECT_EQ(loc.GetText("a"), "A en");
    loc.SetLanguage("fr");
    EXPECT_EQ(loc.GetText("a"), "A fr");
    EXPECT_EQ(loc.GetText("b"), "B en") << "English fills keys the language lacks";
    EXPECT_EQ(loc.GetText("missing"), "");
    EXPECT_EQ(loc.GetTextEnglish("a"), "A en");

    // A language whose file is missing changes the language but keeps the previous texts.
    loc.SetLanguage("de");
    // The current language tells which code was last accepted, not which file the texts came from:
    // here it is "de" while "a" is still French.
    EXPECT_TRUE(loc.IsCurrentLanguage("de"));
    EXPECT_EQ(loc.GetText("a"), "A fr");
    EXPECT_EQ(loc.GetText("b"), "B en");
}

TEST_F(LocalizationFiles, UnknownCodesAreIgnoredAndEnglishLoadsOnce) {
    put("en", "a=first\n");
    put("nl", "a=nl\n");
    HLocalization loc(dir.path());
    // Codes must match exactly. Other letter case, a region suffix, an unknown code and an empty
    // one all leave the language at its initial empty value.
    for (const char* code : {"EN", "en-US", "xx", ""}) {
        loc.SetLanguage(code);
        EXPECT_EQ(loc.GetCurrentLanguage(), "") << code;
    }
    loc.SetLanguage("nl");  // English loads here, from its own file
    // The file changes after the English fallback was filled. Switching to "en" reads the file
    // again for the current texts but leaves the fallback alone, so from here on GetText and
    // GetTextEnglish give different answers for the same key.
    put("en", "a=second\n");
    loc.SetLanguage("en");
    EXPECT_EQ(loc.GetText("a"), "second");
    EXPECT_EQ(loc.GetTextEnglish("a"), "first") << "the fallback is filled once";
}

// Covers three starting points for prefs.xml: no file, a valid file with other content, and one
// that does not parse. The write must succeed in each and leave "ja" as the language.
TEST_F(LocalizationFiles, WriteLanguageToPrefs) {
    put("en", "a=1\n");
    put("ja", "a=2\n");
    HLocalization loc(dir.path());
    loc.SetLanguage("ja");
    // Parsing the result, and not searching its text, also proves that the file is well formed and
    // nests LANGUAGE inside CONFIG inside QAVRA. A missing level gives an empty string, so the
    // comparison fails without a null pointer being followed.
    auto languageOf = [](const fs::path& p) {
        tinyxml2::XMLDocument doc;
        EXPECT_EQ(doc.LoadFile(p.c_str()), tinyxml2::XML_SUCCESS);
        auto* e =
            doc.FirstChildElement("QAVRA") ? doc.FirstChildElement("QAVRA")->FirstChildElement("CONFIG") : nullptr;
        e = e ? e->FirstChildElement("LANGUAGE") : nullptr;
        return std::string(e && e->GetText() ? e->GetText() : "");
    };

    fs::path fresh = dir / "fresh/prefs.xml";
    // The parent folder is made beforehand, so this step covers a missing file only, not a missing
    // folder.
    fs::create_directories(fresh.parent_path());
    ASSERT_TRUE(loc.WriteLanguageToPrefs(fresh));
    EXPECT_EQ(languageOf(fresh), "ja");

    fs::path existing = dir / "prefs.xml";
    // LANGUAGE holds a text followed by a child element. Reading the language back would not
    // reveal a leftover child, because GetText returns just the leading text; that is why the raw
    // file is searched for it as well.
    writeFile(existing,
              "<QAVRA>\n  <CONFIG>\n    <SERVER_URL>https://x</SERVER_URL>\n    <LANGUAGE>de<b/></LANGUAGE>\n"
              "  </CONFIG>\n  <OTHER>keep</OTHER>\n</QAVRA>\n");
    ASSERT_TRUE(loc.WriteLanguageToPrefs(existing));
    EXPECT_EQ(languageOf(existing), "ja");
    std::string text = readFile(existing);
    EXPECT_NE(text.find("<SERVER_URL>https://x</SERVER_URL>"), std::string::npos);
    EXPECT_NE(text.find("<OTHER>keep</OTHER>"), std::string::npos);
    EXPECT_EQ(text.find("<b/>"), std::string::npos) << "everything inside LANGUAGE is replaced";

    fs::path broken = dir / "broken.xml";
    // Both elements are left open, so this cannot be loaded and extended; the write still has to
    // leave a document that parses.
    writeFile(broken, "<QAVRA><CONFIG>");
    ASSERT_TRUE(loc.WriteLanguageToPrefs(broken));
    EXPECT_EQ(languageOf(broken), "ja");
}

TEST(LocalizedFormat, SubstitutesWithoutPrintf) {
    struct Case {
        const char* text;
        // Arguments carry their own kind, so the placeholder's letter does not decide how one is
        // read: a string given for %d is inserted as text, where printf would misread it.
        std::vector<LocalizedArg> args;
        const char* expected;
    };
    // Inserted text is not scanned again, so an argument of "%n%s%@" comes out unchanged.
    // Placeholders beyond the last argument stay visible: "missing %@ %@" with one argument gives
    // "missing one %@".
    std::vector<Case> cases = {
        {"Launcher Version %@ (%d)", {std::string("1.2.0"), 167798LL}, "Launcher Version 1.2.0 (167798)"},
        {"error %d, %@, line %d", {114LL, std::string("Patcher.cpp"), 88LL}, "error 114, Patcher.cpp, line 88"},
        {"%2$@ then %1$@", {std::string("a"), std::string("b")}, "b then a"},
        {"100%% of %@", {std::string("x")}, "100% of x"},
        {"%s %n %x stay", {std::string("x")}, "%s %n %x stay"},
        {"missing %@ %@", {std::string("one")}, "missing one %@"},
        {"%@", {std::string("%n%s%@")}, "%n%s%@"},
        {"%d", {std::string("text for a number")}, "text for a number"},
        {"trailing %", {}, "trailing %"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatLocalizedText(c.text, c.args), c.expected) << c.text;
}

// The signature has one character per placeholder in argument order, not in text order. "%3$d %1$d
// %2$@" sorts to 1=d, 2=@, 3=d and so equals "%d %@ %d", which lets a translation reorder its
// sentence. Mixing numbered with plain placeholders, or numbering that skips an argument as "%2$@"
// alone does, gives "!".
TEST(LocalizedFormat, PlaceholderSignature) {
    EXPECT_EQ(PlaceholderSignature("no placeholders, 100%%"), "");
    EXPECT_EQ(PlaceholderSignature("%d %@ %d"), "d@d");
    EXPECT_EQ(PlaceholderSignature("%3$d %1$d %2$@"), "d@d");
    EXPECT_EQ(PlaceholderSignature("%1$@ %@"), "!");
    EXPECT_EQ(PlaceholderSignature("%2$@"), "!");
}

// Every shipped language file holds every key the launcher asks for, with exactly the
// placeholders the caller fills in, and nothing that would break the parser's line format.
TEST(LanguageResources, NineFilesWithAllKeysAndPlaceholders) {
    // Maps each key to the signature its text must have in all languages: "@d" stands for a string
    // followed by a number, an empty signature for a text without placeholders. A key added to the
    // language files has to be added here too, along with the count below.
    const std::map<std::string, std::string> expected = {
        {"menumac.launcherversion", "@d"},
        {"menumac.gameversion", "@"},
        {"menumac.gameversionnotfound", ""},
        {"menumac.updating", ""},
        {"menumac.autoupdateoff", ""},
        {"menumac.autoupdateon", ""},
        {"menumac.about", ""},
        {"menumac.openlogs", ""},
        {"menumac.hideqavra", ""},
        {"menumac.hideothers", ""},
        {"menumac.showall", ""},
        {"menumac.quit", ""},
        {"menumac.showtoolbar", ""},
        {"menumac.customizetoolbar", ""},
        {"menumac.minimize", ""},
        {"menumac.zoom", ""},
        {"menumac.alltofront", ""},
        {"menumac.qavrahelp", ""},
        {"menu.buttonyes", ""},
        {"menu.buttonno", ""},
        {"menu.buttonok", ""},
        {"menu.buttoncancel", ""},
        {"error.supportpage", ""},
        {"status.checking", ""},
        {"status.uptodate", ""},
        {"status.preparing", ""},
        {"status.downloading", ""},
        {"status.waitingtopatch", ""},
        {"status.patching", ""},
        {"status.optionalupdate", ""},
        {"status.launching", ""},
        {"errormac.code01", ""},
        {"errormac.code01launch", ""},
        {"errormac.update", ""},
        {"errormac.download", ""},
        {"errormac.relaunch", "d@d"},
        {"errormac.connection", ""},
        {"errormac.network", "d@d"},
        {"errormac.requiredfile", "d@d"},
        {"errormac.errorlaunch", "d@d"},
        {"errormac.errorsupport", "d@d"},
        {"warnmac.drivespace", "d"},
        {"errormac.launch", ""},
        {"errormac.internet", "@@"},
        {"errormac.communication", "@"},
        {"warn.credentials", ""},
        // The descriptions of the login's transport failures, shown in the boxes in place of
        // the process locale's.
        {"error.timedout", ""},
        {"error.unsupportedurl", ""},
        {"error.hostnotfound", ""},
        {"error.cannotconnect", ""},
        {"error.connectionlost", ""},
        {"error.toomanyredirects", ""},
        {"error.secureconnection", ""},
        {"error.servercertificate", ""},
        {"error.unknown", ""},
        {"error.badresponse", ""},
    };
    // Guards the table itself: std::map silently drops a repeated key, which would leave fewer
    // than 56 entries.
    ASSERT_EQ(expected.size(), 56u);
    fs::path resources = qavra::launcher::GetResourcesFolder();
    ASSERT_FALSE(resources.empty());
    for (const char* lang : {"de", "en", "es", "fr", "it", "ja", "ko", "nl", "zh"}) {
        SCOPED_TRACE(lang);
        HLocalization loc(resources);
        // GetLanguage hands out the bytes of this one file, so a key it lacks cannot be hidden by
        // the English fallback as it would be with GetText.
        auto bytes = loc.GetLanguage(lang);
        ASSERT_TRUE(bytes) << "missing messages_" << lang << ".properties";
        EXPECT_EQ(bytes->back(), '\n') << "the last line would be lost";
        HLocalization::TextMap texts;
        HLocalization::ParseProperties(bytes->data(), bytes->size(), texts);
        for (auto& [key, signature] : expected) {
            auto it = texts.find(key);
            // This has to stop the test, because the next checks dereference the iterator.
            ASSERT_NE(it, texts.end()) << key;
            EXPECT_FALSE(it->second.empty()) << key;
            EXPECT_EQ(PlaceholderSignature(it->second), signature) << key << " = " << it->second;
        }
        // The opposite direction: the loop above finds missing keys, this one finds extra ones,
        // such as a key misspelled in a single language.
        for (auto& [key, text] : texts) EXPECT_TRUE(expected.count(key)) << "unexpected key " << key;
    }
}

// A box with Yes and No ends with the question its Yes answers, so the player knows what each
// button does: the error boxes open the support site, the yes/no boxes start the game, the
// support-article boxes end with the article question appended to their text.
TEST(LanguageResources, YesNoTextsEndWithTheQuestionTheirYesAnswers) {
    struct Questions {
        const char* supportSite;
        const char* startGame;
        const char* article;
    };
    // Compared byte for byte with the shipped files, so typographic apostrophes and full-width
    // question marks count. Rewording a question in a language file means changing it here as
    // well.
    const std::map<std::string, Questions> questions = {
        {"de",
         {"Möchtest du die Support-Website öffnen?", "Möchtest du das installierte Spiel trotzdem starten?",
          "Möchtest du den Hilfeartikel öffnen?"}},
        {"en",
         {"Would you like to open the support site?", "Do you want to start the installed game anyway?",
          "Would you like to open the support article?"}},
        {"es",
         {"¿Quieres abrir el sitio de soporte?", "¿Quieres iniciar el juego instalado de todos modos?",
          "¿Quieres abrir el artículo de soporte?"}},
        {"fr",
         {"Voulez-vous ouvrir le site d’assistance ?", "Voulez-vous quand même lancer le jeu installé ?",
          "Voulez-vous ouvrir l’article d’assistance ?"}},
        {"it",
         {"Vuoi aprire il sito di assistenza?", "Vuoi avviare comunque il gioco installato?",
          "Vuoi aprire l’articolo di assistenza?"}},
        {"ja",
         {"サポートサイトを開きますか？", "インストール済みのゲームをこのまま起動しますか？",
          "サポート記事を開きますか？"}},
        {"ko", {"지원 사이트를 여시겠습니까?", "설치된 게임을 그래도 시작하시겠습니까?", "지원 문서를 여시겠습니까?"}},
        {"nl",
         {"Wil je de supportwebsite openen?", "Wil je de geïnstalleerde game toch starten?",
          "Wil je het supportartikel openen?"}},
        {"zh", {"是否打开支持网站？", "是否仍要启动已安装的游戏？", "是否打开支持文章？"}},
    };
    // The texts each box kind shows (the support-article box appends "error.supportpage").
    const std::vector<const char*> errorBox = {"errormac.relaunch",     "errormac.connection",   "errormac.network",
                                               "errormac.requiredfile", "errormac.errorsupport", "errormac.launch",
                                               "errormac.internet",     "errormac.communication"};
    const std::vector<const char*> yesNoBox = {"errormac.code01launch", "errormac.errorlaunch"};
    // The text must be longer than the question, so a box that shows the bare question without
    // saying what happened fails too.
    auto endsWith = [](const std::string& text, const std::string& end) {
        return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    ASSERT_EQ(questions.size(), 9u);
    for (const auto& [lang, q] : questions) {
        SCOPED_TRACE(lang);
        HLocalization loc(qavra::launcher::GetResourcesFolder());
        auto bytes = loc.GetLanguage(lang);
        ASSERT_TRUE(bytes);
        HLocalization::TextMap texts;
        HLocalization::ParseProperties(bytes->data(), bytes->size(), texts);
        // The index operator creates an empty text for a missing key. That is shorter than any
        // question, so a missing key fails the check here.
        for (const char* key : errorBox) EXPECT_TRUE(endsWith(texts[key], q.supportSite)) << key << " = " << texts[key];
        for (const char* key : yesNoBox) EXPECT_TRUE(endsWith(texts[key], q.startGame)) << key << " = " << texts[key];
        // Full equality, since this text is the question alone and gets appended to another one.
        EXPECT_EQ(texts["error.supportpage"], q.article);
    }
}

TEST(LanguageResources, StartUpSwitchFillsBothMaps) {
    // Built without a folder, it reads the shipped language files.
    HLocalization loc;
    loc.SetLanguage("en");
    EXPECT_EQ(FormatLocalizedText(loc.GetText("menumac.launcherversion"), {std::string("1.2.0"), 167798LL}),
              "Launcher Version 1.2.0 (167798)");
    loc.SetLanguage("de");
    // GetTextEnglish keeps answering in English after the switch, so a difference shows that the
    // German text was really loaded and not filled in from the fallback.
    EXPECT_NE(loc.GetText("menu.buttonyes"), loc.GetTextEnglish("menu.buttonyes"));
}

}  // namespace

namespace {

// The result is true only when the language actually changed: a repeated code and an unknown one
// both give false, and the unknown one is logged as such.
TEST(LanguageSwitch, LogsAndReportsWhetherToRetitle) {
    qavra::test::ScopedHome home;
    // Whether a run has logged already is process-wide state that outlives a single test, so it is
    // reset once the scoped home is in place and before the first entry.
    Log_StartNewRunForTesting();
    TempDir dir;
    writeFile(dir / "messages_en.properties", "a=1\n");
    writeFile(dir / "messages_ko.properties", "a=2\n");
    HLocalization loc(dir.path());
    EXPECT_TRUE(SwitchLauncherLanguage(loc, "en"));
    EXPECT_FALSE(SwitchLauncherLanguage(loc, "en")) << "the current language retitles nothing";
    EXPECT_FALSE(SwitchLauncherLanguage(loc, "pt"));
    EXPECT_TRUE(SwitchLauncherLanguage(loc, "ko"));
    EXPECT_EQ(loc.GetText("a"), "2");
    std::string log = readFile(home.path() / "Documents/Qavra/Logs/Launcher_log.txt");
    // The leading "] " is the end of the time stamp, so the match also shows that the message
    // follows it directly.
    EXPECT_NE(log.find("] Launcher: Setting Lanaguage: 'en'\n"), std::string::npos);
    EXPECT_NE(log.find("] Launcher: Unknown Lanaguage: 'pt'\n"), std::string::npos);
    EXPECT_NE(log.find("] Launcher: Setting Lanaguage: 'ko'\n"), std::string::npos);
}

}  // namespace
