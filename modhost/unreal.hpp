// The mod host API: objects, reflection, lookups, hooks, the mod base class.
#pragma once

#include "modhost/actor.hpp"
#include "modhost/globals.hpp"
#include "modhost/hooks.hpp"
#include "modhost/mod.hpp"
#include "modhost/name.hpp"
#include "modhost/object.hpp"
#include "modhost/reflection.hpp"
#include "modhost/types.hpp"
