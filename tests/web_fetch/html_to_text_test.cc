#include <gtest/gtest.h>

#include "web_fetch/fetch.h"
#include "web_fetch/urls.h"

using parlevox::web_fetch::html_to_text;

TEST(HtmlToText, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"<p>A&amp;lt;B</p>", "A<B"},
      {"<script>var x = 1;</script>Bonjour", "Bonjour"},
      // A script over several lines: only its tags go, its code stays.
      {"<script>\nvar x = 1;\n</script>Bonjour", "var x = 1;\n Bonjour"},
      {"<style type=\"text/css\">p { color: red }</style><p>Salut</p>", "Salut"},
      {"Un   deux\n\n\n\ntrois", "Un deux\n\ntrois"},
      {"a\tb\r\nc", "a\tb\r\nc"},
      {"&nbsp;x&nbsp;&nbsp;y&quot;&#39;&apos;&gt;", "x y\"''>"},
      {"&eacute;&#233;", "&eacute;&#233;"},
      {"<a\nhref=\"x\">lien</a>", "lien"},
      {"\u00A0\u3000<b>texte</b>\u2028", "texte"},
      {"{\"json\":   true}", "{\"json\": true}"},
      {"", ""},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(html_to_text(in), out) << in;
}

TEST(PageBlock, MarkersAroundTheText) {
  EXPECT_EQ(parlevox::web_fetch::page_block("http://a/b", "T"),
            "\n\n>>>>>>>>>>> contenu web de : http://a/b >>>>>>>>>\nT\n>>>>> fin contenu web : http://a/b >>>>>>>>>>>");
}

TEST(ExtractUrls, MarkedAddressesOnly) {
  using parlevox::web_fetch::extract_urls;
  EXPECT_EQ(extract_urls("voir @https://a.fr/x et @http://b.fr/y."),
            (std::vector<std::string>{"https://a.fr/x", "http://b.fr/y."}));
  EXPECT_TRUE(extract_urls("https://a.fr @HTTPS://b.fr").empty());
  EXPECT_EQ(extract_urls("mot@https://a.fr\u00A0suite @https://a.fr"),
            (std::vector<std::string>{"https://a.fr", "https://a.fr"}));
}
