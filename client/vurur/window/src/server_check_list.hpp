// The list of saved servers with a check box per row: one column, whole
// rows selected, a click or Space ticks, the wheel and the arrow keys move
// through rows that do not fit.
#pragma once

#include <string>
#include <vector>

#include "tc/ui/view.hpp"

namespace tc::vurur {

class ServerCheckList : public ui::View {
 public:
  ServerCheckList();

  // New rows, all unticked; the selection goes to the first row.
  void set_items(const std::vector<std::string>& items);
  std::vector<bool> ticked() const;
  void set_ticked(std::size_t row, bool ticked);
  std::size_t size() const noexcept { return rows_.size(); }
  // The selected row (the keyboard's), or size() when there are no rows.
  std::size_t selected() const noexcept { return selected_; }
  int first_visible() const noexcept { return top_; }

  // Row geometry in the view's coordinates.
  int row_height() const;
  ui::Rect row_rect(std::size_t row) const;
  ui::Rect check_rect(std::size_t row) const;
  int visible_rows() const;

  void paint(ui::Canvas& canvas) override;
  bool on_mouse(const ui::MouseEvent& event) override;
  bool on_key(const ui::KeyEvent& event) override;

 private:
  struct Row {
    std::string text;
    bool ticked = false;
  };
  int dpi() const;
  int padding() const;
  int max_top() const;
  void scroll_to(int top);
  void select(std::size_t row);
  std::size_t row_at(ui::Point point) const;
  ui::Rect thumb_rect() const;

  std::vector<Row> rows_;
  std::size_t selected_ = 0;
  int top_ = 0;  // the first row shown
  bool dragging_thumb_ = false;
  int drag_offset_ = 0;
};

}  // namespace tc::vurur
