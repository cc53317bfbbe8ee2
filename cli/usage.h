// The usage text.
#pragma once

// Writes the seven lines of the usage text to aout.
void printUsage();
