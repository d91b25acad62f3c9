// The parameters of the within-subject covariance and the flags that switch its terms:
// Sigma_i = sigma2 I + use_const1 const1 J + use_const2 const2 s s' + use_const3 const3 t t',
// with s_j = sqrt(t_j) over the subject's times. Plain records shared by every subsystem.
#pragma once

#include "support/method_settings.h"  // CovarianceTermFlags

struct CovarianceParams {
    double sigma2 = 1.0;  // independent error variance
    double const1 = 0.0;  // random intercept variance
    double const2 = 0.0;  // variance of the random coefficient of sqrt(time)
    double const3 = 0.0;  // variance of the random coefficient of time
};
