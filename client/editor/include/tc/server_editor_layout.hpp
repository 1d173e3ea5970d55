// Where the server editor's controls sit, for a display's dpi. The design
// is at 96 dpi; heights and vertical positions are drawn a little tighter
// (85 %) than designed, widths are not. The client area is fixed: 560 by 615
// at 96 dpi.
#pragma once

#include <map>
#include <vector>

#include "tc/server_editor_model.hpp"
#include "tc/ui/geometry.hpp"

namespace tc {

// The rounded frame painted around one text field.
struct EditFrame {
  EditorControl control;
  ui::Rect frame;
  friend bool operator==(const EditFrame&, const EditFrame&) = default;
};

struct EditorLayout {
  std::map<EditorControl, ui::Rect> controls;  // every control, the guide included
  std::vector<EditFrame> frames;               // the five text fields' frames, in placing order
};

ui::Size editor_client_size(int dpi);
// A horizontal and a vertical design value at the dpi.
int editor_x(int value, int dpi);
int editor_y(int value, int dpi);

EditorLayout layout_editor(int dpi, bool ssh_config_available, SignIn mode);

}  // namespace tc
