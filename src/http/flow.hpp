#pragma once
// What a piecewise consumer tells its producer after each piece: go on, or
// stop at once (it has what it needs, or has refused the rest).

namespace velmora::http {

enum class Flow { proceed, stop };

} // namespace velmora::http
