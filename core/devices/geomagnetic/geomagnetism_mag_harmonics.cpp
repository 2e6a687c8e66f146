/*
 * Evaluates a spherical harmonic magnetic model at one point, giving the field, its rate of change
 * and its eastward gradient. MAG_Geomag and MAG_GradY drive the work: radius powers, longitude
 * terms and Legendre values are tabulated first, the sums over degree n and order m read those
 * tables, and the spherical vector is rotated into geodetic axes before the elements are derived.
 * The triangular tables share the index n(n + 1) / 2 + m, so (2, 1) sits at 4. The main and
 * secular sums take a separate path at a pole, where By cannot be divided by cos(latitude).
 */
#include "devices/geomagnetic/geomagnetism_mag.hpp"

#include <cmath>
#include <cstdlib>

namespace QTX::geomagnetic {

namespace {

constexpr double kPoleCosine = 1.0e-10; // below this cos(latitude) the point is a pole
constexpr int kHighDegree = 16;         // above this the scaled recursion keeps its accuracy
// The reciprocal is multiplied back in later, so it too must fit in a double.
constexpr double kPcupHighScale = 1.0e-280;

// The memory is zero-filled, may be null, and belongs to the caller, who releases it with
// std::free.
double* allocate_doubles(int count) {
    return static_cast<double*>(std::calloc(static_cast<std::size_t>(count), sizeof(double)));
}

} // namespace

// nMax must lie between 1 and MAG_MAX_MODEL_DEGREES; otherwise nothing is written and the result
// is 0. CoordSpherical.r must be nonzero and in the unit of Ellip.re, since only their ratio is
// used.
int MAG_ComputeSphericalHarmonicVariables(MAGtype_Ellipsoid Ellip,
                                          MAGtype_CoordSpherical CoordSpherical, int nMax,
                                          MAGtype_SphericalHarmonicVariables* SphVariables) {
    if (nMax < 1 || nMax > MAG_MAX_MODEL_DEGREES) {
        return MAG_Error(0);
    }
    const double cos_lambda = std::cos(MAG_DEG2RAD(CoordSpherical.lambda));
    const double sin_lambda = std::sin(MAG_DEG2RAD(CoordSpherical.lambda));
    // (re / r)^(n + 2) by repeated multiplication, rounded as the published library rounds it.
    const double ratio = Ellip.re / CoordSpherical.r;
    // Slot n holds the power n + 2, so slot 0 starts at the square. A ratio of 0.5 gives 0.25,
    // 0.125 and 0.0625 in slots 0, 1 and 2.
    SphVariables->RelativeRadiusPower[0] = ratio * ratio;
    for (int n = 1; n <= nMax; n++) {
        SphVariables->RelativeRadiusPower[n] = SphVariables->RelativeRadiusPower[n - 1] * ratio;
    }
    // cos(m lambda) and sin(m lambda) by the angle-sum recursion.
    SphVariables->cos_mlambda[0] = 1.0;
    SphVariables->sin_mlambda[0] = 0.0;
    SphVariables->cos_mlambda[1] = cos_lambda;
    SphVariables->sin_mlambda[1] = sin_lambda;
    // One sine and one cosine call serve all orders. For lambda 90 degrees, m = 2 gives 0 * 0 - 1
    // * 1 = -1 and 0 * 1 + 1 * 0 = 0, the cosine and sine of 180 degrees.
    for (int m = 2; m <= nMax; m++) {
        SphVariables->cos_mlambda[m] = SphVariables->cos_mlambda[m - 1] * cos_lambda -
                                       SphVariables->sin_mlambda[m - 1] * sin_lambda;
        SphVariables->sin_mlambda[m] = SphVariables->cos_mlambda[m - 1] * sin_lambda +
                                       SphVariables->sin_mlambda[m - 1] * cos_lambda;
    }
    return 1;
}

// Works on the geocentric latitude phig, because the expansion is in spherical coordinates; the
// geodetic latitude would give the terms of another point.
int MAG_AssociatedLegendreFunction(MAGtype_CoordSpherical CoordSpherical, int nMax,
                                   MAGtype_LegendreFunction* LegendreFunction) {
    const double sin_phi = std::sin(MAG_DEG2RAD(CoordSpherical.phig));
    // MAG_PcupHigh divides by cos(latitude), so points close to a pole go to MAG_PcupLow whatever
    // the degree. The bound corresponds to a cosine of about 1.4e-5, much wider than kPoleCosine,
    // so a point can take this branch and still count as off the pole in the summations.
    if (nMax <= kHighDegree || (1 - std::fabs(sin_phi)) < 1.0e-10) {
        return MAG_PcupLow(LegendreFunction->Pcup, LegendreFunction->dPcup, sin_phi, nMax);
    }
    return MAG_PcupHigh(LegendreFunction->Pcup, LegendreFunction->dPcup, sin_phi, nMax);
}

// Gauss-normalised recursion, then conversion to the Schmidt semi-normalised form; the
// derivative is taken with respect to latitude.
int MAG_PcupLow(double* Pcup, double* dPcup, double x, int nMax) {
    // x is the sine of the latitude and must stay within -1 to 1, or z becomes NaN. Nothing here
    // is divided by z, so the poles themselves are allowed. Pcup and dPcup must have room for the
    // terms up to degree nMax.
    const int NumTerms = MAG_numterms(nMax);
    double* schmidtQuasiNorm = allocate_doubles(NumTerms + 1);
    if (schmidtQuasiNorm == nullptr) {
        return MAG_Error(19);
    }
    Pcup[0] = 1.0;
    dPcup[0] = 0.0;
    // The cosine of the latitude. The product form loses less precision near the poles than 1 - x
    // * x.
    const double z = std::sqrt((1.0 - x) * (1.0 + x));

    // Degrees must rise, since a term is built from degrees n - 1 and n - 2. Until the final loop
    // dPcup holds the co-latitude derivative.
    for (int n = 1; n <= nMax; n++) {
        for (int m = 0; m <= n; m++) {
            const int index = n * (n + 1) / 2 + m;
            if (n == m) {
                // A diagonal term comes from the previous diagonal one: (1, 1) is z and (2, 2) is
                // z * z before normalisation.
                const int index1 = (n - 1) * n / 2 + m - 1;
                Pcup[index] = z * Pcup[index1];
                dPcup[index] = z * dPcup[index1] + x * Pcup[index1];
            } else if (n == 1 && m == 0) {
                // Gives (1, 0) the value x and the derivative -z; the sign change at the end turns
                // the latter into z, the latitude derivative of the sine.
                const int index1 = (n - 1) * n / 2 + m;
                Pcup[index] = x * Pcup[index1];
                dPcup[index] = x * dPcup[index1] - z * Pcup[index1];
            } else {
                const int index1 = (n - 2) * (n - 1) / 2 + m;
                const int index2 = (n - 1) * n / 2 + m;
                // For m = n - 1 there is no term of degree n - 2, and index1 would land on (n - 1,
                // 0), a different term. The factor k would be zero there anyway.
                if (m > n - 2) {
                    Pcup[index] = x * Pcup[index2];
                    dPcup[index] = x * dPcup[index2] - z * Pcup[index2];
                } else {
                    // For m = 0, n = 2 has k = 1/3 and gives x^2 - 1/3; n = 3 has k = 4/15 and
                    // gives x^3 - 0.6x.
                    const double k = static_cast<double>((n - 1) * (n - 1) - m * m) /
                                     static_cast<double>((2 * n - 1) * (2 * n - 3));
                    Pcup[index] = x * Pcup[index2] - k * Pcup[index1];
                    dPcup[index] = x * dPcup[index2] - z * Pcup[index2] - k * dPcup[index1];
                }
            }
        }
    }

    // The factors are chained: order 0 follows from order 0 of the degree below, then each order
    // from the one before it. Degree 2 gets 1.5, then 1.5 * sqrt(4 / 3), about 1.732, then 1.732 *
    // sqrt(1 / 4), about 0.866.
    schmidtQuasiNorm[0] = 1.0;
    for (int n = 1; n <= nMax; n++) {
        const int index = n * (n + 1) / 2;
        const int index1 = (n - 1) * n / 2;
        schmidtQuasiNorm[index] =
            schmidtQuasiNorm[index1] * static_cast<double>(2 * n - 1) / static_cast<double>(n);
        for (int m = 1; m <= n; m++) {
            const int indexm = n * (n + 1) / 2 + m;
            const int indexm1 = n * (n + 1) / 2 + m - 1;
            // The Schmidt form doubles the square for orders above 0. The 2 enters once, at m = 1,
            // and the chain carries it to the higher orders.
            schmidtQuasiNorm[indexm] =
                schmidtQuasiNorm[indexm1] *
                std::sqrt(static_cast<double>((n - m + 1) * (m == 1 ? 2 : 1)) /
                          static_cast<double>(n + m));
        }
    }

    for (int n = 1; n <= nMax; n++) {
        for (int m = 0; m <= n; m++) {
            const int index = n * (n + 1) / 2 + m;
            Pcup[index] = Pcup[index] * schmidtQuasiNorm[index];
            // Minus: derivative with respect to latitude instead of co-latitude.
            dPcup[index] = -dPcup[index] * schmidtQuasiNorm[index];
        }
    }
    std::free(schmidtQuasiNorm);
    return 1;
}

// Recursion for high degrees (Holmes and Featherstone): the sectoral terms are scaled down by
// kPcupHighScale so that they do not underflow. The derivative is undefined at the poles.
int MAG_PcupHigh(double* Pcup, double* dPcup, double x, int nMax) {
    // At x = 1 or -1 z is zero, and the derivatives below divide by z.
    if (std::fabs(x) == 1.0 || nMax < 1) {
        return MAG_Error(0);
    }
    const int NumTerms = MAG_numterms(nMax);
    // PreSqr is filled up to index 2 * nMax + 1, so it needs at least 2 * nMax + 2 entries.
    const int roots = (2 * nMax + 2 > NumTerms + 1) ? 2 * nMax + 2 : NumTerms + 1;
    double* f1 = allocate_doubles(NumTerms + 1);
    double* f2 = allocate_doubles(NumTerms + 1);
    double* PreSqr = allocate_doubles(roots);
    // std::free accepts null, so a partial failure can release all three without testing which one
    // succeeded.
    if (f1 == nullptr || f2 == nullptr || PreSqr == nullptr) {
        std::free(f1);
        std::free(f2);
        std::free(PreSqr);
        return MAG_Error(18);
    }
    const double z = std::sqrt((1.0 - x) * (1.0 + x));
    for (int n = 0; n <= 2 * nMax + 1; ++n) {
        PreSqr[n] = std::sqrt(static_cast<double>(n));
    }

    // k follows the triangular index, starting at the last term of degree 1. Degree 2 uses 3 and
    // skips to 5, so degree 3 begins at 6. The two skipped slots are orders n - 1 and n, which are
    // computed without f1 and f2.
    int k = 2;
    for (int n = 2; n <= nMax; n++) {
        k = k + 1;
        f1[k] = static_cast<double>(2 * n - 1) / static_cast<double>(n);
        f2[k] = static_cast<double>(n - 1) / static_cast<double>(n);
        for (int m = 1; m <= n - 2; m++) {
            k = k + 1;
            f1[k] = static_cast<double>(2 * n - 1) / PreSqr[n + m] / PreSqr[n - m];
            f2[k] = PreSqr[n - m - 1] * PreSqr[n + m - 1] / PreSqr[n + m] / PreSqr[n - m];
        }
        k = k + 2;
    }

    // Zonal terms.
    double pm2 = 1.0;
    // pm1 and pm2 carry the two previous degrees. Order 0 has no power of z that could underflow,
    // so no scaling is needed; degree 2 gives 1.5 * x * x - 0.5.
    Pcup[0] = 1.0;
    dPcup[0] = 0.0;
    double pm1 = x;
    Pcup[1] = pm1;
    dPcup[1] = z;
    k = 1;
    for (int n = 2; n <= nMax; n++) {
        // Adding n moves from (n - 1, m) to (n, m) in the triangular layout; the loop over higher
        // orders steps the same way.
        k = k + n;
        const double plm = f1[k] * x * pm1 - f2[k] * pm2;
        Pcup[k] = plm;
        dPcup[k] = static_cast<double>(n) * (pm1 - x * plm) / z;
        pm2 = pm1;
        pm1 = plm;
    }

    // pmm carries the scaled diagonal term without its power of z, and rescalem carries that power
    // together with the inverse scale. Keeping them apart stops high powers of a small z from
    // wiping out the recursion.
    double pmm = PreSqr[2] * kPcupHighScale;
    double rescalem = 1.0 / kPcupHighScale;
    int kstart = 0;
    int m = 1;
    for (; m <= nMax - 1; ++m) {
        // After this step rescalem is z^m / kPcupHighScale, so it must be updated before a term of
        // order m is stored.
        rescalem = rescalem * z;
        // Pcup(m, m)
        kstart = kstart + m + 1;
        // For m = 1 pmm becomes sqrt(3) * kPcupHighScale, and the stored value is sqrt(3) * z /
        // sqrt(3) = z, as in MAG_PcupLow.
        pmm = pmm * PreSqr[2 * m + 1] / PreSqr[2 * m];
        Pcup[kstart] = pmm * rescalem / PreSqr[2 * m + 1];
        dPcup[kstart] = -(static_cast<double>(m) * x * Pcup[kstart] / z);
        pm2 = pmm / PreSqr[2 * m + 1];
        // Pcup(m + 1, m)
        k = kstart + m + 1;
        // For m = 1 this stores sqrt(3) * x * z as (2, 1), again equal to the low-degree result.
        pm1 = x * PreSqr[2 * m + 1] * pm2;
        Pcup[k] = pm1 * rescalem;
        dPcup[k] =
            ((pm2 * rescalem) * PreSqr[2 * m + 1] - x * static_cast<double>(m + 1) * Pcup[k]) / z;
        // Pcup(n, m)
        for (int n = m + 2; n <= nMax; ++n) {
            k = k + n;
            // The recursion runs on the scaled pm1 and pm2; only the stored values are rescaled.
            // Feeding stored values back would lose the protection against underflow.
            const double plm = x * f1[k] * pm1 - f2[k] * pm2;
            Pcup[k] = plm * rescalem;
            dPcup[k] = (PreSqr[n + m] * PreSqr[n - m] * (pm1 * rescalem) -
                        static_cast<double>(n) * x * Pcup[k]) /
                       z;
            pm2 = pm1;
            pm1 = plm;
        }
    }
    // Pcup(nMax, nMax)
    rescalem = rescalem * z;
    // The loop leaves m equal to nMax, also when nMax is 1 and its body did not run, so kstart
    // reaches the last diagonal term.
    kstart = kstart + m + 1;
    // The factor sqrt(2 * nMax + 1) that the loop multiplies in and divides out again cancels, so
    // it is left out here.
    pmm = pmm / PreSqr[2 * nMax];
    Pcup[kstart] = pmm * rescalem;
    dPcup[kstart] = -static_cast<double>(nMax) * x * Pcup[kstart] / z;

    std::free(f1);
    std::free(f2);
    std::free(PreSqr);
    return 1;
}

namespace {

// The spherical field of one coefficient set: Bz = -dV/dr, By = -1/(r cos phi) dV/dlambda
// (before the division by cos phi), Bx = -1/r dV/dphi.
void sum_field(const double* G, const double* H, int nMax,
               const MAGtype_LegendreFunction* LegendreFunction,
               const MAGtype_SphericalHarmonicVariables& SphVariables,
               MAGtype_MagneticResults* MagneticResults) {
    // Earlier contents of the result are discarded. Degree 0 is not summed, and nMax 0 gives a
    // zero field.
    MagneticResults->Bz = 0.0;
    MagneticResults->By = 0.0;
    MagneticResults->Bx = 0.0;
    for (int n = 1; n <= nMax; n++) {
        for (int m = 0; m <= n; m++) {
            const int index = n * (n + 1) / 2 + m;
            const double radius = SphVariables.RelativeRadiusPower[n];
            const double cos_term =
                G[index] * SphVariables.cos_mlambda[m] + H[index] * SphVariables.sin_mlambda[m];
            const double sin_term =
                G[index] * SphVariables.sin_mlambda[m] - H[index] * SphVariables.cos_mlambda[m];
            MagneticResults->Bz -=
                radius * cos_term * static_cast<double>(n + 1) * LegendreFunction->Pcup[index];
            // The longitude derivative brings down the factor m, so zonal terms add nothing to By.
            MagneticResults->By +=
                radius * sin_term * static_cast<double>(m) * LegendreFunction->Pcup[index];
            MagneticResults->Bx -= radius * cos_term * LegendreFunction->dPcup[index];
        }
    }
}

// The per-evaluation arrays of the summations, freed together.
struct harmonic_workspace {
    // Either allocation can fail, so allocated() must be checked before the tables are used. A
    // degree above MAG_MAX_MODEL_DEGREES also shows up as a null variables pointer.
    explicit harmonic_workspace(int nMax)
        : legendre(MAG_AllocateLegendreFunctionMemory(MAG_numterms(nMax))),
          variables(MAG_AllocateSphVarMemory(nMax)) {}
    // The struct owns both pointers; a copy would free them a second time.
    harmonic_workspace(const harmonic_workspace&) = delete;
    harmonic_workspace& operator=(const harmonic_workspace&) = delete;
    // Runs on early returns too, and both functions accept null after a failed allocation.
    ~harmonic_workspace() {
        MAG_FreeLegendreMemory(legendre);
        MAG_FreeSphVarMemory(variables);
    }
    bool allocated() const { return legendre != nullptr && variables != nullptr; }

    MAGtype_LegendreFunction* legendre;
    MAGtype_SphericalHarmonicVariables* variables;
};

bool off_the_pole(MAGtype_CoordSpherical CoordSpherical) {
    return std::fabs(std::cos(MAG_DEG2RAD(CoordSpherical.phig))) > kPoleCosine;
}

} // namespace

// The tables must have been filled for this same point and at least up to the model's nMax. After
// sum_field Bx and Bz are final, while By still lacks its division by cos(latitude).
int MAG_Summation(const MAGtype_LegendreFunction* LegendreFunction,
                  const MAGtype_MagneticModel* MagneticModel,
                  MAGtype_SphericalHarmonicVariables SphVariables,
                  MAGtype_CoordSpherical CoordSpherical, MAGtype_MagneticResults* MagneticResults) {
    sum_field(MagneticModel->Main_Field_Coeff_G, MagneticModel->Main_Field_Coeff_H,
              MagneticModel->nMax, LegendreFunction, SphVariables, MagneticResults);
    if (off_the_pole(CoordSpherical)) {
        MagneticResults->By /= std::cos(MAG_DEG2RAD(CoordSpherical.phig));
        return 1;
    }
    // At the poles By has the form 0/0 and is computed on its own.
    return MAG_SummationSpecial(MagneticModel, SphVariables, CoordSpherical, MagneticResults);
}

// Reads the tables made for the main field, so nMaxSecVar must not exceed the degree they were
// filled to.
int MAG_SecVarSummation(const MAGtype_LegendreFunction* LegendreFunction,
                        MAGtype_MagneticModel* MagneticModel,
                        MAGtype_SphericalHarmonicVariables SphVariables,
                        MAGtype_CoordSpherical CoordSpherical,
                        MAGtype_MagneticResults* MagneticResults) {
    // This write is why the model is not const here, unlike in MAG_Summation.
    MagneticModel->SecularVariationUsed = 1;
    sum_field(MagneticModel->Secular_Var_Coeff_G, MagneticModel->Secular_Var_Coeff_H,
              MagneticModel->nMaxSecVar, LegendreFunction, SphVariables, MagneticResults);
    if (off_the_pole(CoordSpherical)) {
        MagneticResults->By /= std::cos(MAG_DEG2RAD(CoordSpherical.phig));
        return 1;
    }
    return MAG_SecVarSummationSpecial(MagneticModel, SphVariables, CoordSpherical, MagneticResults);
}

namespace {

// By at a pole: only the order-1 terms contribute, through P(n,1)/cos(phi) computed by its own
// recursion.
int summation_special_by(const double* G, const double* H, int nMax,
                         const MAGtype_SphericalHarmonicVariables& SphVariables,
                         MAGtype_CoordSpherical CoordSpherical,
                         MAGtype_MagneticResults* MagneticResults) {
    // The order is fixed at 1, so the table is indexed by degree alone.
    double* PcupS = allocate_doubles(nMax + 1);
    if (PcupS == nullptr) {
        return MAG_Error(19);
    }
    PcupS[0] = 1;
    double schmidtQuasiNorm1 = 1.0;
    // Drops the undivided sum left by sum_field. The terms added below already include the
    // division by cos(latitude), so the caller must not divide again.
    MagneticResults->By = 0.0;
    const double sin_phi = std::sin(MAG_DEG2RAD(CoordSpherical.phig));
    for (int n = 1; n <= nMax; n++) {
        const int index = n * (n + 1) / 2 + 1;
        // schmidtQuasiNorm2 is the order-0 factor that the next degree continues from, and
        // schmidtQuasiNorm3 the order-1 factor used in the sum. Degree 2 has 1.5 and about 1.732.
        const double schmidtQuasiNorm2 =
            schmidtQuasiNorm1 * static_cast<double>(2 * n - 1) / static_cast<double>(n);
        const double schmidtQuasiNorm3 =
            schmidtQuasiNorm2 * std::sqrt(static_cast<double>(n * 2) / static_cast<double>(n + 1));
        schmidtQuasiNorm1 = schmidtQuasiNorm2;
        if (n == 1) {
            PcupS[n] = PcupS[n - 1];
        } else {
            // The low-degree recursion for m = 1 with one z removed: degree 1 is 1, and degree 2
            // is sin_phi because k is 0 there.
            const double k = static_cast<double>((n - 1) * (n - 1) - 1) /
                             static_cast<double>((2 * n - 1) * (2 * n - 3));
            PcupS[n] = sin_phi * PcupS[n - 1] - k * PcupS[n - 2];
        }
        MagneticResults->By +=
            SphVariables.RelativeRadiusPower[n] *
            (G[index] * SphVariables.sin_mlambda[1] - H[index] * SphVariables.cos_mlambda[1]) *
            PcupS[n] * schmidtQuasiNorm3;
    }
    std::free(PcupS);
    return 1;
}

} // namespace

int MAG_SummationSpecial(const MAGtype_MagneticModel* MagneticModel,
                         MAGtype_SphericalHarmonicVariables SphVariables,
                         MAGtype_CoordSpherical CoordSpherical,
                         MAGtype_MagneticResults* MagneticResults) {
    return summation_special_by(MagneticModel->Main_Field_Coeff_G,
                                MagneticModel->Main_Field_Coeff_H, MagneticModel->nMax,
                                SphVariables, CoordSpherical, MagneticResults);
}

int MAG_SecVarSummationSpecial(const MAGtype_MagneticModel* MagneticModel,
                               MAGtype_SphericalHarmonicVariables SphVariables,
                               MAGtype_CoordSpherical CoordSpherical,
                               MAGtype_MagneticResults* MagneticResults) {
    return summation_special_by(MagneticModel->Secular_Var_Coeff_G,
                                MagneticModel->Secular_Var_Coeff_H, MagneticModel->nMaxSecVar,
                                SphVariables, CoordSpherical, MagneticResults);
}

// Differentiates the terms of sum_field by longitude and divides by r, giving a change per unit of
// distance. Each longitude derivative brings a factor m, so zonal terms drop out.
void MAG_GradYSummation(const MAGtype_LegendreFunction* LegendreFunction,
                        const MAGtype_MagneticModel* MagneticModel,
                        MAGtype_SphericalHarmonicVariables SphVariables,
                        MAGtype_CoordSpherical CoordSpherical, MAGtype_MagneticResults* GradY) {
    GradY->Bz = 0.0;
    GradY->By = 0.0;
    GradY->Bx = 0.0;
    const double inverse_r = 1 / CoordSpherical.r;
    for (int n = 1; n <= MagneticModel->nMax; n++) {
        for (int m = 0; m <= n; m++) {
            const int index = n * (n + 1) / 2 + m;
            const double g = MagneticModel->Main_Field_Coeff_G[index];
            const double h = MagneticModel->Main_Field_Coeff_H[index];
            const double radius = SphVariables.RelativeRadiusPower[n];
            // The lambda derivatives of the summation terms.
            const double dcos_term =
                -g * SphVariables.sin_mlambda[m] + h * SphVariables.cos_mlambda[m];
            const double cos_term =
                g * SphVariables.cos_mlambda[m] + h * SphVariables.sin_mlambda[m];
            GradY->Bz -= radius * dcos_term * static_cast<double>(n + 1) * static_cast<double>(m) *
                         LegendreFunction->Pcup[index] * inverse_r;
            // By already carries one m from the field itself, so its derivative has m * m: order 3
            // weighs 9.
            GradY->By += radius * cos_term * static_cast<double>(m * m) *
                         LegendreFunction->Pcup[index] * inverse_r;
            GradY->Bx -= radius * dcos_term * static_cast<double>(m) *
                         LegendreFunction->dPcup[index] * inverse_r;
        }
    }
    if (off_the_pole(CoordSpherical)) {
        const double cos_phi = std::cos(MAG_DEG2RAD(CoordSpherical.phig));
        // By needs the cosine twice, once for the division sum_field also leaves to its caller and
        // once for the shrinking length of the parallel. Bx and Bz need only the second.
        GradY->By = GradY->By / (cos_phi * cos_phi);
        GradY->Bx = GradY->Bx / cos_phi;
        GradY->Bz = GradY->Bz / cos_phi;
    }
}

// GeoMagneticElements must already hold the field at this same point, since the gradients of the
// angles and intensities are formed relative to it.
int MAG_GradY(MAGtype_Ellipsoid Ellip, MAGtype_CoordSpherical CoordSpherical,
              MAGtype_CoordGeodetic CoordGeodetic, const MAGtype_MagneticModel* TimedMagneticModel,
              MAGtype_GeoMagneticElements GeoMagneticElements,
              MAGtype_GeoMagneticElements* GradYElements) {
    const int nMax = TimedMagneticModel->nMax;
    harmonic_workspace work(nMax);
    if (!work.allocated()) {
        return MAG_Error(0);
    }
    MAGtype_LegendreFunction* LegendreFunction = work.legendre;
    MAGtype_SphericalHarmonicVariables* SphVariables = work.variables;
    MAGtype_MagneticResults GradYResultsSph{};
    MAGtype_MagneticResults GradYResultsGeo{};
    MAG_ComputeSphericalHarmonicVariables(Ellip, CoordSpherical, nMax, SphVariables);
    MAG_AssociatedLegendreFunction(CoordSpherical, nMax, LegendreFunction);
    MAG_GradYSummation(LegendreFunction, TimedMagneticModel, *SphVariables, CoordSpherical,
                       &GradYResultsSph);
    // The gradient is rotated like a field vector, so its components match the geodetic axes of
    // GeoMagneticElements.
    MAG_RotateMagneticVector(CoordSpherical, CoordGeodetic, GradYResultsSph, &GradYResultsGeo);
    MAG_CalculateGradientElements(GradYResultsGeo, GeoMagneticElements, GradYElements);
    return 1;
}

int MAG_RotateMagneticVector(MAGtype_CoordSpherical CoordSpherical,
                             MAGtype_CoordGeodetic CoordGeodetic,
                             MAGtype_MagneticResults MagneticResultsSph,
                             MAGtype_MagneticResults* MagneticResultsGeo) {
    // The angle between the geocentric and the geodetic vertical.
    const double Psi = (MAG_PI / 180) * (CoordSpherical.phig - CoordGeodetic.phi);
    // A rotation about the east axis: By is unchanged and the length of the vector is kept. Where
    // both latitudes agree, as at the equator, Psi is 0 and the vector passes through.
    MagneticResultsGeo->Bz =
        MagneticResultsSph.Bx * std::sin(Psi) + MagneticResultsSph.Bz * std::cos(Psi);
    MagneticResultsGeo->Bx =
        MagneticResultsSph.Bx * std::cos(Psi) - MagneticResultsSph.Bz * std::sin(Psi);
    MagneticResultsGeo->By = MagneticResultsSph.By;
    return 1;
}

// TimedMagneticModel should already be moved to the wanted date, because no date is applied here.
// Its SecularVariationUsed flag is set along the way.
int MAG_Geomag(MAGtype_Ellipsoid Ellip, MAGtype_CoordSpherical CoordSpherical,
               MAGtype_CoordGeodetic CoordGeodetic, MAGtype_MagneticModel* TimedMagneticModel,
               MAGtype_GeoMagneticElements* GeoMagneticElements) {
    const int nMax = TimedMagneticModel->nMax;
    harmonic_workspace work(nMax);
    if (!work.allocated()) {
        return MAG_Error(0);
    }
    MAGtype_LegendreFunction* LegendreFunction = work.legendre;
    MAGtype_SphericalHarmonicVariables* SphVariables = work.variables;
    MAGtype_MagneticResults MagneticResultsSph{};
    MAGtype_MagneticResults MagneticResultsGeo{};
    MAGtype_MagneticResults MagneticResultsSphVar{};
    MAGtype_MagneticResults MagneticResultsGeoVar{};
    // Each later step runs only if the result before it was nonzero, since it reads the tables
    // that step filled. When ok ends as 0, GeoMagneticElements is left untouched.
    int ok = MAG_ComputeSphericalHarmonicVariables(Ellip, CoordSpherical, nMax, SphVariables);
    ok = ok && MAG_AssociatedLegendreFunction(CoordSpherical, nMax, LegendreFunction);
    ok = ok && MAG_Summation(LegendreFunction, TimedMagneticModel, *SphVariables, CoordSpherical,
                             &MagneticResultsSph);
    ok = ok && MAG_SecVarSummation(LegendreFunction, TimedMagneticModel, *SphVariables,
                                   CoordSpherical, &MagneticResultsSphVar);
    if (ok) {
        MAG_RotateMagneticVector(CoordSpherical, CoordGeodetic, MagneticResultsSph,
                                 &MagneticResultsGeo);
        MAG_RotateMagneticVector(CoordSpherical, CoordGeodetic, MagneticResultsSphVar,
                                 &MagneticResultsGeoVar);
        MAG_CalculateGeoMagneticElements(&MagneticResultsGeo, GeoMagneticElements);
        // Must follow the main elements, since it reads X, Y, Z, H and F from the same object.
        MAG_CalculateSecularVariationElements(MagneticResultsGeoVar, GeoMagneticElements);
    }
    return ok;
}

} // namespace QTX::geomagnetic
