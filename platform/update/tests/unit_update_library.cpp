// The update library's key setter and the dialog's texts.
#include <gtest/gtest.h>

#include <string>

#include "signing_key.hpp"
#include "tc/platform/update_library.hpp"
#include "update_dialog.hpp"

namespace {

namespace update = tc::platform::update;
using tc::test::SigningKey;

// Checks two parts that need no running library: which public keys the setter accepts, and what
// text and buttons the dialog gets in each state. The setter answers 1 for a key it takes and 0
// for one it refuses.
TEST(UpdateSigningKey, OnlyA32ByteBase64KeyIsTaken) {
  const SigningKey key;
  EXPECT_EQ(update::set_eddsa_public_key(key.public_base64), 1);
  // 32 bytes are 44 base64 characters, the last one padding. Cutting to 43 drops the padding and
  // adding "=" makes 45, so both are refused although the key's bytes are all there.
  for (const std::string& bad : {std::string(), key.public_base64.substr(0, 43), key.public_base64 + "=",
                                std::string(44, '*'), std::string(44, 'A'),  // 33 bytes, no padding
                                std::string(40, 'A') + "AA==" /* 31 bytes */}) {
    EXPECT_EQ(update::set_eddsa_public_key(bad), 0) << bad;
  }
}

TEST(UpdateDialogTexts, EveryStateSaysWhatHappensAndOffersAWayOut) {
  update::DialogFacts facts;
  facts.current_version = "0.1.10";
  facts.new_version = "0.1.11";
  facts.notes = "Notes";
  facts.message = "Something failed.";
  using update::DialogState;
  // The installing state is left out because it offers no button, and it is checked on its own
  // below.
  for (const auto state : {DialogState::checking, DialogState::up_to_date, DialogState::check_failed,
                           DialogState::available, DialogState::downloading, DialogState::install_failed}) {
    const auto content = update::dialog_content(state, facts);
    EXPECT_FALSE(content.headline.empty());
    EXPECT_FALSE(content.detail.empty());
    // One button is enough, in either place.
    EXPECT_FALSE(content.primary.empty() && content.secondary.empty()) << content.headline;
  }
  EXPECT_EQ(update::dialog_content(DialogState::available, facts).detail,
            "Tovel Cove 0.1.11 is available. You have version 0.1.10.");
  // The failure's message becomes the detail unchanged.
  EXPECT_EQ(update::dialog_content(DialogState::check_failed, facts).detail, "Something failed.");
  // While the installer runs nothing in the dialog can interrupt it.
  const auto installing = update::dialog_content(DialogState::installing, facts);
  EXPECT_TRUE(installing.primary.empty() && installing.secondary.empty());
}

}  // namespace
