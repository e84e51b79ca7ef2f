// The module's classes, in the order in which the module adds them.
#pragma once

#include "binding.hpp"

namespace vk::py {

ClassSpec& selection_class();
ClassSpec& typicality_class();
ClassSpec& two_dim_embedding_class();
ClassSpec& similarity_class();

}  // namespace vk::py
