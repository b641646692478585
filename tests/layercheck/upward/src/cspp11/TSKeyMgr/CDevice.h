// Fixture of the layer check: stands for the device core.
#pragma once
