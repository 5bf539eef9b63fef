// Creation of elements by tag (form controls get their own classes).
#pragma once

#include "ui/element.hpp"

namespace Rml {
namespace Detail {

ElementPtr MakeElement(const String& tag);

}  // namespace Detail
}  // namespace Rml
