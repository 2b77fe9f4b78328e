// The run sequence. Until extraction and supervision exist, it ends once the role is decided.
#include "launcher/run_sequence.h"

int run_launcher(launcher_role role) {
    return role == launcher_role::child ? 0 : 0;
}
