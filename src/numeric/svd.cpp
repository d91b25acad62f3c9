#include "numeric/svd.h"

#include "driver/console.h"

void svdcmp(OneBasedMatrix&, OneBasedVector&, OneBasedMatrix&, int, int) { fatal("not yet built: svdcmp"); }
void invMat(const OneBasedMatrix&, OneBasedMatrix&, int, int) { fatal("not yet built: invMat"); }
void sqrtMat(const OneBasedMatrix&, OneBasedMatrix&, int) { fatal("not yet built: sqrtMat"); }
int count_unitary_failures(const OneBasedMatrix&, const OneBasedMatrix&, int, const char*, bool, bool) {
    fatal("not yet built: count_unitary_failures");
}
