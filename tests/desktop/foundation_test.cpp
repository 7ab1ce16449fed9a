// End to end: the application's own page in the real window, on a fresh data folder: the splash, the page with
// the empty tree and the vault state, no content-security-policy violation from the document's start, the
// language menu, the about dialog, and the page in light and dark mode.
//
// With HALCYRA_SCREENSHOTS naming a folder, the screenshots taken on the way are written there as PNG files.

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

namespace {

using nlohmann::json;

// The texts a user sees: every rendered text node, and the tooltip, placeholder and accessible name of every
// rendered element, and the document's language.
constexpr const char* kVisibleTexts = R"JS(
  const shown = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node; (node = walker.nextNode());) {
    const text = node.textContent.replace(/\s+/g, ' ').trim();
    if (text && node.parentElement && shown(node.parentElement)) texts.push(text);
  }
  for (const el of document.body.querySelectorAll('[title], [placeholder], [aria-label]')) {
    if (!shown(el)) continue;
    for (const name of ['title', 'placeholder', 'aria-label']) {
      const value = (el.getAttribute(name) || '').trim();
      if (value) texts.push(name + ': ' + value);
    }
  }
  texts.push('lang: ' + document.documentElement.lang);
  return texts.sort();
)JS";

// Polls up to 400 times, 25 ms apart, so it gives up after about 10 s without an error; a splash
// that stays has to be caught by the checks that follow. It returns nothing itself: callers append
// their own return, or the script that reads the page.
constexpr const char* kWaitForPage = R"JS(
  for (let i = 0; i < 400 && document.getElementById('splash'); i++) await sleep(25);
)JS";

// The code is what the page keeps in localStorage under zolt.lang; the locale is what the
// document's lang attribute must then hold, so "pt" has to give "pt-BR".
struct Language {
  const char* code;
  const char* label;  // in the language menu
  const char* locale;
};

// The order counts: the language menu must list its entries in this order, and the menu test picks
// its targets by index.
constexpr Language kLanguages[] = {{"en", "English", "en-US"},
                                   {"es", "Español", "es-ES"},
                                   {"pt", "Português", "pt-BR"},
                                   {"zh", "中文（简体）", "zh-CN"}};

// Starts the application itself in place of the fixture's default test program. Tests have to call
// open() before any helper that talks to the page; gtk_settings() and prefer_dark() go before
// open().
class Foundation : public hal::testing::WindowTest {
 protected:
  Foundation() : WindowTest(HALCYRA_APP) {}

  // Loads the page anew in `language` and waits until the splash has gone.
  void load_in(const char* language) {
    // The choice is stored before the reload, so that the page starts in this language instead of
    // switching to it. An ASSERT that fails in here leaves only this helper, and the calling test
    // goes on.
    run(std::string("localStorage.setItem('zolt.lang', '") + language + "'); return null;");
    ASSERT_TRUE(desktop->refresh().has_value());
    run(std::string(kWaitForPage) + "return null;");
  }

  // A set, so a text shown twice counts once: comparisons tell which texts are on the page, not
  // how often. If the script failed, run() has already recorded it and its null gives an empty
  // set.
  std::set<std::string> visible() {
    const json texts = run(kVisibleTexts);
    return {texts.begin(), texts.end()};
  }

  // A reading of the moment: reports that arrive later are not in it, so a test that provokes
  // violations has to wait for them first.
  json violations() { return run("return window.__HALCYRA_POLICY_VIOLATIONS__();"); }

  // Clicks through WebDriver, not by a script's click(). The selector goes to find() as it is; the
  // tests pass CSS selectors and, for a menu entry, an XPath that begins with //.
  void click(const std::string& selector) {
    auto element = desktop->find(selector);
    ASSERT_TRUE(element.has_value()) << element.error();
    auto clicked = desktop->click(*element);
    ASSERT_TRUE(clicked.has_value()) << clicked.error();
  }

  void shoot(const std::string& name) {
    auto png = desktop->screenshot();
    ASSERT_TRUE(png.has_value()) << png.error();
    // A PNG file begins with the byte 0x89 followed by the letters PNG, hence the three characters
    // from index 1. The picture is taken and checked even when no folder is set.
    EXPECT_EQ(png->substr(1, 3), "PNG");
    // An empty variable counts as unset, or the files would land in the working directory.
    if (const char* dir = std::getenv("HALCYRA_SCREENSHOTS"); dir != nullptr && *dir != '\0') {
      std::ofstream(std::filesystem::path(dir) / (name + ".png"), std::ios::binary) << *png;
    }
  }

  // The system's preferences, as GTK reads them from the user's settings at start: a dark colour scheme, no
  // animations (which the page sees as a wish for reduced motion).
  void gtk_settings(const std::string& lines) {
    const auto dir = desktop->config_home() / "gtk-3.0";
    std::filesystem::create_directories(dir);
    // Opening the file empties it, so a second call replaces the settings of the first. Two
    // preferences for one test have to be passed together in `lines`.
    std::ofstream(dir / "settings.ini") << "[Settings]\n" << lines;
  }
  void prefer_dark() { gtk_settings("gtk-application-prefer-dark-theme=1\n"); }
};

TEST_F(Foundation, TheSplashGivesWayToThePageWithTheEmptyTreeAndTheVaultState) {
  open();
  load_in("en");
  // load_in() returns only once the splash has gone, so the page is loaded once more to meet it.
  // The language stays stored across this reload.
  ASSERT_TRUE(desktop->refresh().has_value());
  // The splash is up while the page starts, whatever the tree's answer: at least 900 ms.
  json splash = run(R"(
    for (let i = 0; i < 4000 && !performance.getEntriesByName('halcyra-start').length; i++) await sleep(5);
    const s = document.getElementById('splash');
    return s && {status: s.querySelector('#splash-status').textContent, done: s.classList.contains('done'),
                 version: s.querySelector('#splash-version').textContent, covers: getComputedStyle(s).position,
                 since: performance.now() - performance.getEntriesByName('halcyra-start')[0].startTime};
  )");
  // The script gives null when the splash has already been removed; the test stops here, before
  // the members are read.
  ASSERT_TRUE(splash.is_object()) << "the splash was gone " << splash.dump();
  // The tree may have answered before or after the script looked, so both texts are right.
  EXPECT_TRUE(splash["status"] == "Loading connections…" || splash["status"] == "Ready") << splash.dump();
  EXPECT_EQ(splash["version"], "v0.2.2");
  EXPECT_EQ(splash["covers"], "fixed");
  // Only a splash marked done too early fails: done at 450 ms is an error, while not done at 450
  // ms or done at 950 ms passes.
  EXPECT_FALSE(splash["done"].get<bool>() && splash["since"].get<double>() < 900) << splash.dump();
  shoot("splash");

  // One script gathers all the values, so the checks below look at the same moment of the page.
  json page = run(std::string(kWaitForPage) + R"(
    const shown = (id) => document.getElementById(id).checkVisibility();
    const tree = document.getElementById('tree');
    return {
      splash: !!document.getElementById('splash'),
      tree: [...tree.children].map((c) => [c.className, c.textContent]),
      vault: document.getElementById('vault-state').dataset.status,
      vaultText: document.getElementById('vault-state-text').textContent,
      buttons: ['vault-create', 'vault-restore', 'vault-unlock', 'vault-open', 'vault-lock'].map(shown),
      status: document.getElementById('status-text').textContent,
      lang: document.getElementById('lang-label').textContent,
      dialogs: [...document.querySelectorAll('dialog')].filter((d) => d.open).map((d) => d.id),
      marks: ['halcyra-start', 'halcyra-tree-shown'].map((m) => performance.getEntriesByName(m).length),
      // The main grid: 8 px padding, a 280 px sidebar, a 6 px splitter, the workspace to the right edge; the
      // empty tab strip takes no room; the status bar at least 26 px high.
      box: Object.fromEntries(['sidebar', 'splitter', 'workspace', 'tabs', 'copilot'].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return [id, [r.left, r.width, r.height > 0]];
      })),
      statusHeight: document.querySelector('footer.statusbar').getBoundingClientRect().height,
      width: innerWidth,
    };
  )");
  EXPECT_FALSE(page["splash"].get<bool>());
  EXPECT_EQ(page["tree"],
            json::parse(R"([["tree-empty", "No connections yet. Click “New connection” or right-click here."]])"));
  EXPECT_EQ(page["vault"], "missing");
  EXPECT_EQ(page["vaultText"], "No vault yet");
  // In the order of the ids in the script: create and restore are offered, while unlock, open and
  // lock stay hidden as there is no vault.
  EXPECT_EQ(page["buttons"], json::parse("[true, true, false, false, false]"));
  EXPECT_EQ(page["status"], "0 connections · 0 folders · 0 open sessions");
  EXPECT_EQ(page["lang"], "EN");
  EXPECT_EQ(page["dialogs"], json::array());  // no vault yet: nothing asks for its password
  // Each mark is set exactly once per load; a 2 would mean that the start or the first showing of
  // the tree ran twice.
  EXPECT_EQ(page["marks"], json::parse("[1, 1]"));
  const double width = page["width"].get<double>();
  EXPECT_EQ(page["box"]["sidebar"], json::parse("[8, 280, true]"));
  // The columns follow on each other: 8 + 280 = 288 is the splitter's left edge, and 288 + 6 = 294
  // the workspace's.
  EXPECT_EQ(page["box"]["splitter"], json::parse("[288, 6, true]"));
  // What remains after the left columns and the right padding: a window 1200 px wide leaves 1200 -
  // 8 - 294 = 898 for the workspace.
  EXPECT_EQ(page["box"]["workspace"], json({294, width - 8 - 294, true}));
  // Index 2 tells whether the box has a height. The tab strip has none without tabs, nor has the
  // copilot panel here.
  EXPECT_EQ(page["box"]["tabs"][2], false);
  EXPECT_EQ(page["box"]["copilot"][2], false);
  EXPECT_GE(page["statusHeight"].get<double>(), 26);
  EXPECT_EQ(violations(), json::array());
  shoot("page-en");
}

TEST_F(Foundation, PolicyViolationsAreSeenFromTheDocumentsStart) {
  open();
  run(std::string(kWaitForPage) + "return null;");
  // The list has to be empty before the test adds its own violations, or the exact comparison
  // below would also count those of the page.
  ASSERT_EQ(violations(), json::array());
  // An inline script, an inline event handler and an image of another origin: each is blocked and recorded.
  json blocked = run(R"(
    const script = document.createElement('script');
    script.textContent = 'window.injectedRan = true;';
    document.head.append(script);
    const handler = document.createElement('div');
    handler.setAttribute('onclick', 'window.handlerRan = true;');
    document.body.append(handler);
    handler.click();
    const image = new Image();
    await new Promise((resolve) => { image.onload = image.onerror = resolve; image.src = 'http://127.0.0.1:9/x.png'; });
    // The reports come as events of their own; the three blocked things make three.
    for (let i = 0; i < 400 && window.__HALCYRA_POLICY_VIOLATIONS__().length < 3; i++) await sleep(50);
    return {ran: [window.injectedRan === true, window.handlerRan === true],
            directives: window.__HALCYRA_POLICY_VIOLATIONS__().map((v) => v.directive)};
  )");
  // Being reported is not enough: a policy that only reports would let the code run and set these
  // flags.
  EXPECT_EQ(blocked["ran"], json::parse("[false, false]"));
  // The reports must come in the order of the attempts: the script element, the handler attribute,
  // the image. The script goes on after the image whether it loads or fails, so a blocked image
  // cannot hang the test.
  EXPECT_EQ(blocked["directives"], json::parse(R"(["script-src-elem", "script-src-attr", "img-src"])"));
}

TEST_F(Foundation, WithReducedMotionTheSplashNeitherMovesNorFades) {
  // Written before open(), as the program takes the setting over only when it starts.
  gtk_settings("gtk-enable-animations=0\n");
  open();
  load_in("en");
  ASSERT_TRUE(desktop->refresh().has_value());
  json splash = run(R"(
    const s = document.getElementById('splash');
    if (!s) return null;
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    return {reduce: matchMedia('(prefers-reduced-motion: reduce)').matches,
            animations: ['#splash-logo', '#splash-name', '#splash-tagline'].map((sel) => style(sel).animationName),
            bar: getComputedStyle(document.getElementById('splash-bar'), '::before').animationName,
            fade: style('#splash').transitionDuration};
  )");
  ASSERT_TRUE(splash.is_object()) << "the splash was gone";
  // Shows that the setting reached the page; without it the checks below would say nothing about
  // reduced motion.
  EXPECT_EQ(splash["reduce"], true);
  EXPECT_EQ(splash["animations"], json::parse(R"(["none", "none", "none"])"));
  EXPECT_EQ(splash["bar"], "none");
  // With no transition time the splash vanishes at once instead of fading.
  EXPECT_EQ(splash["fade"], "0s");
}

// The test program's page holds an inline script in its markup: the watch sees it, so it starts before the
// page's own content.
class PolicyWatch : public hal::testing::WindowTest {};

TEST_F(PolicyWatch, SeesAnInlineScriptOfTheMarkup) {
  open();
  json seen = run("return window.__HALCYRA_POLICY_VIOLATIONS__();");
  // Stops the test unless there is exactly one report, since its members are read next.
  ASSERT_EQ(seen.size(), 1u) << seen.dump();
  EXPECT_EQ(seen[0]["directive"], "script-src-elem");
  EXPECT_EQ(seen[0]["blocked"], "inline");
}

TEST_F(Foundation, TheLanguageMenuRewritesEveryVisibleText) {
  open();
  // What each language shows when the page starts in it.
  std::map<std::string, std::set<std::string>> fresh;
  // The reference for each language comes from a full load in it, so no text of another language
  // can be left over in it.
  for (const auto& language : kLanguages) {
    load_in(language.code);
    fresh[language.code] = visible();
    EXPECT_TRUE(fresh[language.code].contains(std::string("lang: ") + language.locale));
  }
  // Guards the reference itself: if the languages all showed the same texts, the comparisons after
  // each switch would pass without proving anything.
  EXPECT_NE(fresh["en"], fresh["es"]);
  EXPECT_NE(fresh["pt"], fresh["zh"]);

  // Switching through the menu, en → es → pt → zh → en, shows the same texts, none of the language before.
  load_in("en");
  std::string from = "en";
  // English comes last, so every language is switched to once and left once, and the tick in the
  // menu is checked on each of the four.
  for (const auto* to : {&kLanguages[1], &kLanguages[2], &kLanguages[3], &kLanguages[0]}) {
    click("#btn-lang");
    json menu = run(R"(
      return [...document.querySelectorAll('.context-menu .menu-item')].map((b) =>
        [b.querySelector('.menu-label').textContent, !!b.querySelector('use[href="#i-check"]')]);
    )");
    json expected = json::array();
    // Each entry is a pair of label and tick. Coming from "es", only ["Español", true] has the
    // tick; the other three pairs hold false.
    for (const auto& language : kLanguages) expected.push_back({language.label, from == language.code});
    EXPECT_EQ(menu, expected);
    click(std::string("//button[contains(@class, 'menu-item')][span[@class='menu-label'][text()='") + to->label +
          "']]");
    const auto now = visible();
    std::set<std::string> left;  // texts of the language before that the new one does not show
    for (const auto& text : now) {
      // Texts that both languages share, such as names, are not leftovers. "lang: en-US" still
      // there after the switch to Spanish would be one.
      if (fresh[from].contains(text) && !fresh[to->code].contains(text)) left.insert(text);
    }
    EXPECT_EQ(left, std::set<std::string>()) << from << " → " << to->code;
    // Stricter than the check before it, which only gives the shorter message: this one also fails
    // on a missing text, on one that belongs to neither language, and on menu labels if the menu
    // stayed open.
    EXPECT_EQ(now, fresh[to->code]) << from << " → " << to->code;
    EXPECT_EQ(run("return localStorage.getItem('zolt.lang');"), to->code);
    from = to->code;
  }
  EXPECT_EQ(violations(), json::array());
}

TEST_F(Foundation, TheAboutDialogShowsTheVersionTheYearAndTheLogo) {
  open();
  load_in("en");
  click("#btn-about");
  // Waits up to 10 s for the dialog, then for the logo to load or fail, since naturalWidth is
  // settled only then and stays 0 for an image that failed.
  json about = run(R"(
    const dialog = document.getElementById('about-dialog');
    for (let i = 0; i < 500 && !dialog.open; i++) await sleep(20);
    const logo = document.getElementById('about-logo');
    if (!logo.complete) await new Promise((r) => { logo.onload = logo.onerror = r; });
    return {open: dialog.open, version: document.getElementById('about-version').textContent,
            year: document.getElementById('about-year').textContent, logo: logo.naturalWidth > 0,
            logoSrc: new URL(logo.src).pathname};
  )");
  EXPECT_TRUE(about["open"].get<bool>());
  // Without the "v" that the splash puts before the same version; a new release has to change both
  // expectations.
  EXPECT_EQ(about["version"], "0.2.2");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900, so 126 stands for 2026. The year is that of the local time zone.
  EXPECT_EQ(about["year"], std::to_string(1900 + local.tm_year));
  EXPECT_TRUE(about["logo"].get<bool>()) << about.dump();
  EXPECT_TRUE(about["logoSrc"].get<std::string>().ends_with(".webp")) << about.dump();
  shoot("about-en");
  click("#about-dialog button[value='close']");
  // Read without waiting, so the click itself has to close the dialog.
  EXPECT_EQ(run("return document.getElementById('about-dialog').open;"), false);
  EXPECT_EQ(violations(), json::array());
}

// The page follows the system's colour preference; a screenshot in each language and mode.
class Theme : public Foundation {
 protected:
  void check(bool dark) {
    // Comes before open(), because the program reads the preference at its start. That is also why
    // light and dark are two tests, each with a desktop of its own.
    if (dark) prefer_dark();
    open();
    const std::string mode = dark ? "dark" : "light";
    for (const auto& language : kLanguages) {
      load_in(language.code);
      json theme = run(R"(
        const root = getComputedStyle(document.documentElement);
        return {dark: matchMedia('(prefers-color-scheme: dark)').matches, bg: root.getPropertyValue('--bg').trim(),
                panel: root.getPropertyValue('--panel').trim(), body: getComputedStyle(document.body).backgroundColor,
                scheme: root.colorScheme};
      )");
      EXPECT_EQ(theme["dark"], dark);
      EXPECT_EQ(theme["bg"], dark ? "#141414" : "#f3f4f6");
      EXPECT_EQ(theme["panel"], dark ? "#1c1c1c" : "#ffffff");
      // The same colours as --bg in the notation of computed styles: 0x14 is 20, and f3, f4, f6
      // are 243, 244, 246. This proves that the body really uses the variable.
      EXPECT_EQ(theme["body"], dark ? "rgb(20, 20, 20)" : "rgb(243, 244, 246)");
      EXPECT_EQ(theme["scheme"], mode);  // native controls follow
      shoot(std::string("page-") + language.code + "-" + mode);
    }
    // The page is still in the last language of the loop, so the pictures of the menu and the
    // about dialog are in Chinese.
    click("#btn-lang");
    shoot("menu-" + mode);
    // Closes the menu, which would otherwise still be open when the about button is clicked.
    run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return null;");
    click("#btn-about");
    run("for (let i = 0; i < 500 && !document.getElementById('about-dialog').open; i++) await sleep(20); return null;");
    shoot("about-" + mode);
    EXPECT_EQ(violations(), json::array());
  }
};

TEST_F(Theme, Light) { check(false); }
TEST_F(Theme, Dark) { check(true); }

}  // namespace
