// Whiteboards the model draws element by element: the vocabulary of element
// types and their fields, and the check of a model's element list, which
// collects every problem it finds into Chinese messages for the model so
// that one refused call names all there is to fix.
#ifndef QEL_SERVICE_ASSISTANT_WB_ELEMENTS_H_
#define QEL_SERVICE_ASSISTANT_WB_ELEMENTS_H_

#include <array>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// The element types a drawing may use.
inline constexpr std::array<std::string_view, 7> wbElementTypes = {
    "rectangle", "ellipse", "diamond", "arrow", "line", "text", "stencil",
};

// The members every type but the stencil accepts.
inline constexpr std::array<std::string_view, 15> wbCommonFields = {
    "id",          "type",      "x",           "y",         "width",     "height", "groupIds", "backgroundColor",
    "strokeColor", "fillStyle", "strokeStyle", "strokeWidth", "roundness", "lane",   "stencil",
};

// The only members a stencil accepts.
inline constexpr std::array<std::string_view, 9> wbStencilFields = {
    "id", "type", "x", "y", "name", "title", "lanes", "laneLength", "groupIds",
};

inline constexpr std::string_view kWbShapeExtra[] = {"label"};
inline constexpr std::string_view kWbTextExtra[] = {"text", "fontSize"};
inline constexpr std::string_view kWbArrowExtra[] = {"label", "points", "start", "end"};
inline constexpr std::string_view kWbLineExtra[] = {"label", "points"};

// The members a type accepts beside the common ones; the stencil has no
// row (it is matched against wbStencilFields).
struct WbTypeFieldsRow {
  std::string_view type;
  std::span<const std::string_view> extra;
};
inline constexpr WbTypeFieldsRow wbTypeFields[] = {
    {"rectangle", kWbShapeExtra}, {"ellipse", kWbShapeExtra}, {"diamond", kWbShapeExtra},
    {"text", kWbTextExtra},       {"arrow", kWbArrowExtra},   {"line", kWbLineExtra},
};

// Limits of a drawing.
inline constexpr size_t kWbMaxElements = 200;
inline constexpr double kWbMaxCoord = 100000;
inline constexpr int kWbMaxSize = 20000;
inline constexpr size_t kWbMaxPoints = 64;
inline constexpr size_t kWbMaxText = 500;
inline constexpr size_t kWbMaxLanes = 12;
inline constexpr size_t kWbMaxLaneName = 40;
inline constexpr size_t kWbMaxTotalText = 20000;

// The problems of `elements` (a JSON array of the model's element values),
// in the order the model should read them; none means the drawing is
// valid. Element numbers in the texts count from 0.
std::vector<std::string> validateWhiteboardElements(const nlohmann::ordered_json& elements);

}  // namespace qel

#endif  // QEL_SERVICE_ASSISTANT_WB_ELEMENTS_H_
