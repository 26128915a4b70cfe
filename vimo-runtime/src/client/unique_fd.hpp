#pragma once
#include "vimo/io.hpp"

namespace vimo::runtime::client::detail {

using UniqueFd = io::UniqueFd;

}  // namespace vimo::runtime::client::detail
