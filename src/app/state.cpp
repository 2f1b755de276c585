#include "app/state.hpp"

#include "platform/clock.hpp"

namespace tavrix::app {

AppState::AppState(bool demo_mode, bool dev_mode) : MeshState(platform::now_ms()), demo(demo_mode), dev(dev_mode) {}

}  // namespace tavrix::app
