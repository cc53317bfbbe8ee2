#include "cli/usage.h"

#include "platform/text_output.h"

void printUsage() {
  // `null` and `intent` are accepted by call but deliberately not advertised.
  platform::aout << "Usage: pelquin [-h|-?]\n"
                    "       pelquin list\n"
                    "       pelquin check SERVICE\n"
                    "       pelquin call SERVICE CODE [i32 INT | s16 STR] ...\n"
                    "Options:\n"
                    "   i32: Write the integer INT into the send parcel.\n"
                    "   s16: Write the UTF-16 string STR into the send parcel.\n";
}
