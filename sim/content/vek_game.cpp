// The game's own classes (/Script/Vek).
#include "sim/content/content.hpp"

namespace VekSim {

void register_vek_game() {
    UClass* character = E::ClassBuilder(u"/Script/Vek.ThalozCharacter", find_class(u"/Script/Engine.Character"))
                            .add(E::Prop::Float(u"Health"))
                            .add(E::Prop::Float(u"MaxHealth"))
                            .construct([](UObject* self) {
                                E::fields(self).set<float>(u"Health", 100.0f);
                                E::fields(self).set<float>(u"MaxHealth", 100.0f);
                            })
                            .finish();
    E::ClassBuilder(u"/Script/Vek.ThalozPlayerCharacter", character).finish();
    E::ClassBuilder(u"/Script/Vek.ThalozPlayerController", find_class(u"/Script/Engine.PlayerController")).finish();
}

}  // namespace VekSim
