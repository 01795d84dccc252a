#pragma once
#include "platform/Export.h"
