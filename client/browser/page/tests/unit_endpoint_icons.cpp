// Endpoint icons: the per-session state of each endpoint's icon (asked for,
// absent, present), learning an icon from a page, and the PNGs the browser
// makes and decodes.
#include <gtest/gtest.h>

#include <random>

#include "page_test_fixture.hpp"
#include "tc/endpoint_icons.hpp"

namespace {

using tc::EndpointIconState;
using tc::Message;

tc::EndpointEntry grafana() {
  tc::EndpointEntry entry;
  entry.kind = "tcp";
  entry.address = "127.0.0.1";
  entry.port = 3000;
  return entry;
}

std::vector<std::uint8_t> solid(int size, std::uint8_t blue) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < size * size; ++i) pixels.insert(pixels.end(), {blue, 0x40, 0x20, 0xff});
  return pixels;
}

tc::Packet icon_reply(const std::string& png) { return tc::Packet{tc::kind_of(Message::EndpointIcon), 7, {png}}; }

class EndpointIconTest : public tc::test::PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    session_->make_ready();
    observed_ = 0;
    session_->endpoint_icon_observers[this] = [this] { ++observed_; };
  }
  EndpointIconState state(const tc::EndpointEntry& entry) { return session_->endpoint_icon_states.at(entry.key()); }
  int observed_ = 0;
};

TEST_F(EndpointIconTest, OneRequestPerEndpointAndAbsentIconsAreAskedAgain) {
  const auto entry = grafana();
  tc::load_endpoint_icon(session_, entry);
  tc::load_endpoint_icon(session_, entry);
  auto asked = sent(Message::EndpointIcon);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].fields, (std::vector<std::string>{"session-1", "tcp", "127.0.0.1", "3000"}));
  EXPECT_EQ(state(entry), EndpointIconState::loading);

  // A failure counts as no icon; the next refresh asks again.
  asked[0].reply(tc::Packet{tc::kind_of(Message::Failed), 7, {"no helper"}});
  EXPECT_EQ(state(entry), EndpointIconState::absent);
  EXPECT_EQ(observed_, 1);
  tc::load_endpoint_icon(session_, entry);
  asked = sent(Message::EndpointIcon);
  ASSERT_EQ(asked.size(), 2u);

  // The server's icon is kept and never asked for again.
  asked[1].reply(icon_reply("server png"));
  EXPECT_EQ(state(entry), EndpointIconState::present);
  EXPECT_EQ(session_->endpoint_icons.at(entry.key()), "server png");
  tc::load_endpoint_icon(session_, entry);
  EXPECT_EQ(sent(Message::EndpointIcon).size(), 2u);
  // A reply of two parts is no icon either.
  const auto other = tc::EndpointEntry{"unix", "/run/app.sock", 0, "", "", ""};
  tc::load_endpoint_icon(session_, other);
  sent(Message::EndpointIcon).back().reply(tc::Packet{tc::kind_of(Message::EndpointIcon), 8, {"a", "b"}});
  EXPECT_EQ(state(other), EndpointIconState::absent);
}

TEST_F(EndpointIconTest, LearnedIconsGoToTheServerOnlyWhenItHasNone) {
  const auto entry = grafana();
  const auto icon = solid(16, 0x80);

  // Learned while the request runs, and the server answers with its own:
  // the learned one is dropped and nothing is stored.
  tc::load_endpoint_icon(session_, entry);
  EXPECT_TRUE(tc::learn_endpoint_icon(session_, entry, icon, 16));
  EXPECT_FALSE(tc::learn_endpoint_icon(session_, entry, icon, 16));  // one held already
  EXPECT_EQ(sent(Message::EndpointIcon).size(), 1u);
  sent(Message::EndpointIcon)[0].reply(icon_reply("server png"));
  EXPECT_EQ(session_->endpoint_icons.at(entry.key()), "server png");
  EXPECT_TRUE(session_->learned_endpoint_icons.empty());
  EXPECT_TRUE(sent(Message::StoreEndpointIcon).empty());
  EXPECT_FALSE(tc::learn_endpoint_icon(session_, entry, icon, 16));  // present: ignored

  // Learned after the answer "absent": asked again, and stored when still absent.
  const tc::EndpointEntry socket{"unix", "/run/app.sock", 0, "", "", ""};
  tc::load_endpoint_icon(session_, socket);
  sent(Message::EndpointIcon).back().reply(icon_reply(""));
  EXPECT_EQ(state(socket), EndpointIconState::absent);
  EXPECT_TRUE(tc::learn_endpoint_icon(session_, socket, icon, 16));
  EXPECT_EQ(state(socket), EndpointIconState::loading);
  ASSERT_EQ(sent(Message::EndpointIcon).size(), 3u);
  sent(Message::EndpointIcon).back().reply(icon_reply(""));
  EXPECT_EQ(state(socket), EndpointIconState::present);
  const auto stored = sent(Message::StoreEndpointIcon);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].fields.size(), 5u);
  EXPECT_EQ(stored[0].fields[4], session_->endpoint_icons.at(socket.key()));
  EXPECT_EQ(tc::decode_icon_png(stored[0].fields[4], 16), icon);
}

TEST_F(EndpointIconTest, AClosingSessionAsksNothingAndLateAnswersDoNothing) {
  const auto entry = grafana();
  tc::load_endpoint_icon(session_, entry);
  session_->closing_ = true;
  sent(Message::EndpointIcon)[0].reply(icon_reply("late"));
  EXPECT_EQ(state(entry), EndpointIconState::loading);
  EXPECT_EQ(observed_, 0);
  const tc::EndpointEntry other{"tcp", "127.0.0.1", 9000, "", "", ""};
  tc::load_endpoint_icon(session_, other);
  EXPECT_EQ(sent(Message::EndpointIcon).size(), 1u);
  tc::load_endpoint_icon(nullptr, other);  // no session: nothing
}

TEST_F(EndpointIconTest, APageTeachesTheIconOfTheEndpointThatServesIt) {
  auto page = ready_page();
  session_->set_endpoints({{"tcp", "127.0.0.1", "3000", "Grafana", "ann", "dashboards"}});
  page->favicon = solid(16, 0x10);
  page->favicon_size = 16;
  page->learn_endpoint_icon("http://127.0.0.1:9999/");  // served by no endpoint
  EXPECT_TRUE(session_->learned_endpoint_icons.empty());
  page->learn_endpoint_icon("http://127.0.0.1:3000/d/home");
  EXPECT_EQ(session_->learned_endpoint_icons.size(), 1u);
  EXPECT_EQ(sent(Message::EndpointIcon).size(), 1u);
}

TEST(EndpointIconPng, EncodesWithinTheCapAndDecodesAtTheWantedSize) {
  // A round trip keeps the pixels, alpha included.
  std::vector<std::uint8_t> icon = solid(16, 0x33);
  icon[3] = 0x00;
  icon[7] = 0x80;
  const std::string png = tc::encode_icon_png(icon, 16);
  ASSERT_FALSE(png.empty());
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(tc::decode_icon_png(png, 16)[7], 0x80);
  EXPECT_EQ(tc::decode_icon_png(png, 16)[8], 0x33);
  // Stretched to the popup's size.
  EXPECT_EQ(tc::decode_icon_png(png, 20).size(), 20u * 20u * 4u);
  // Wrong byte counts and sizes, and undecodable bytes, give nothing.
  EXPECT_TRUE(tc::encode_icon_png(icon, 15).empty());
  EXPECT_TRUE(tc::encode_icon_png({}, 0).empty());
  EXPECT_TRUE(tc::decode_icon_png("not a png", 20).empty());
  EXPECT_TRUE(tc::decode_icon_png(png, 0).empty());
  // Noise does not compress: a 128 x 128 noise PNG exceeds 65536 bytes and is refused.
  std::mt19937 random(7);
  std::vector<std::uint8_t> noise(128 * 128 * 4);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  EXPECT_TRUE(tc::encode_icon_png(noise, 128).empty());
  std::vector<std::uint8_t> small_noise(noise.begin(), noise.begin() + 64 * 64 * 4);
  const std::string fits = tc::encode_icon_png(small_noise, 64);
  EXPECT_FALSE(fits.empty());
  EXPECT_LE(fits.size(), tc::max_learned_icon_png);
}

}  // namespace
