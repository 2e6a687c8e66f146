/*
 * Manages the memory of the coefficient and work tables, sets the ellipsoid and geoid defaults,
 * and moves a model from its epoch to a user's date. A model is allocated for a number of terms,
 * given its header and coefficients, and then projected into a second model that the field
 * evaluation reads. Allocation and release form pairs, and the caller owns what it receives.
 * Coefficients use the triangular index n(n + 1) / 2 + m, and the copying loops begin at degree 1.
 */
#include "devices/geomagnetic/geomagnetism_mag.hpp"

#include <cmath>
#include <cstdlib>

namespace QTX::geomagnetic {

namespace {

// Zero-filled, so coefficients that are not assigned later count as zero in the sums.
double* allocate_terms(int count) {
    return static_cast<double*>(std::calloc(static_cast<std::size_t>(count), sizeof(double)));
}

} // namespace

// Returns a complete model or null, never a partly allocated one. The caller releases it with
// MAG_FreeMagneticModelMemory.
MAGtype_MagneticModel* MAG_AllocateModelMemory(int NumTerms) {
    auto* model =
        static_cast<MAGtype_MagneticModel*>(std::calloc(1, sizeof(MAGtype_MagneticModel)));
    if (model == nullptr) {
        MAG_Error(2);
        return nullptr;
    }
    model->Main_Field_Coeff_G = allocate_terms(NumTerms + 1);
    model->Main_Field_Coeff_H = allocate_terms(NumTerms + 1);
    model->Secular_Var_Coeff_G = allocate_terms(NumTerms + 1);
    model->Secular_Var_Coeff_H = allocate_terms(NumTerms + 1);
    if (model->Main_Field_Coeff_G == nullptr || model->Main_Field_Coeff_H == nullptr ||
        model->Secular_Var_Coeff_G == nullptr || model->Secular_Var_Coeff_H == nullptr) {
        // The struct came zeroed from calloc and std::free ignores null, so this works whichever
        // of the four arrays failed.
        MAG_FreeMagneticModelMemory(model);
        MAG_Error(2);
        return nullptr;
    }
    model->CoefficientFileEndDate = 0;
    return model;
}

// Null is accepted. The arrays go before the struct because their pointers are stored in it.
int MAG_FreeMagneticModelMemory(MAGtype_MagneticModel* MagneticModel) {
    if (MagneticModel == nullptr) {
        return 1;
    }
    std::free(MagneticModel->Main_Field_Coeff_G);
    std::free(MagneticModel->Main_Field_Coeff_H);
    std::free(MagneticModel->Secular_Var_Coeff_G);
    std::free(MagneticModel->Secular_Var_Coeff_H);
    std::free(MagneticModel);
    return 1;
}

// Both tables get NumTerms + 1 entries; as with the model, a partial failure is undone and gives
// null.
MAGtype_LegendreFunction* MAG_AllocateLegendreFunctionMemory(int NumTerms) {
    auto* legendre =
        static_cast<MAGtype_LegendreFunction*>(std::calloc(1, sizeof(MAGtype_LegendreFunction)));
    if (legendre == nullptr) {
        MAG_Error(1);
        return nullptr;
    }
    legendre->Pcup = allocate_terms(NumTerms + 1);
    legendre->dPcup = allocate_terms(NumTerms + 1);
    if (legendre->Pcup == nullptr || legendre->dPcup == nullptr) {
        MAG_FreeLegendreMemory(legendre);
        MAG_Error(1);
        return nullptr;
    }
    return legendre;
}

int MAG_FreeLegendreMemory(MAGtype_LegendreFunction* LegendreFunction) {
    if (LegendreFunction == nullptr) {
        return 1;
    }
    std::free(LegendreFunction->Pcup);
    std::free(LegendreFunction->dPcup);
    std::free(LegendreFunction);
    return 1;
}

MAGtype_SphericalHarmonicVariables* MAG_AllocateSphVarMemory(int nMax) {
    // The variables are fixed-size arrays: a degree above their size cannot be served.
    if (nMax < 0 || nMax > MAG_MAX_MODEL_DEGREES) {
        MAG_Error(2);
        return nullptr;
    }
    // The arrays are inside the struct, so this is one block of fixed size whatever nMax is, and
    // one std::free releases it.
    auto* vars = static_cast<MAGtype_SphericalHarmonicVariables*>(
        std::calloc(1, sizeof(MAGtype_SphericalHarmonicVariables)));
    if (vars == nullptr) {
        MAG_Error(2);
    }
    return vars;
}

void MAG_FreeSphVarMemory(MAGtype_SphericalHarmonicVariables* SphVar) {
    std::free(SphVar);
}

// Each argument may be null, but the two models must be different objects, or the same memory
// would be freed twice.
int MAG_FreeMemory(MAGtype_MagneticModel* MagneticModel, MAGtype_MagneticModel* TimedMagneticModel,
                   MAGtype_LegendreFunction* LegendreFunction) {
    MAG_FreeMagneticModelMemory(MagneticModel);
    MAG_FreeMagneticModelMemory(TimedMagneticModel);
    MAG_FreeLegendreMemory(LegendreFunction);
    return 1;
}

// Lengths are in kilometres, so radii passed to the field evaluation must be too. The geoid's
// buffer pointer is overwritten without being freed, so call this before a buffer is attached.
int MAG_SetDefaults(MAGtype_Ellipsoid* Ellip, MAGtype_Geoid* Geoid) {
    // WGS-84.
    Ellip->a = 6378.137;
    Ellip->b = 6356.7523142;
    Ellip->fla = 1 / 298.257223563;
    // First eccentricity from the two semi-axes, about 0.0818; its square is about 0.00669.
    Ellip->eps = std::sqrt(1 - (Ellip->b * Ellip->b) / (Ellip->a * Ellip->a));
    Ellip->epssq = Ellip->eps * Ellip->eps;
    // The reference radius of the magnetic expansion, separate from the two semi-axes; the powers
    // of re / r are built on it.
    Ellip->re = 6371.2;

    // EGM96 on the 15-minute grid.
    Geoid->NumbGeoidCols = 1441;
    // Four posts per degree with both ends included: 360 * 4 + 1 = 1441 columns and 180 * 4 + 1 =
    // 721 rows.
    Geoid->NumbGeoidRows = 721;
    Geoid->NumbHeaderItems = 6;
    Geoid->ScaleFactor = 4;
    Geoid->NumbGeoidElevs = 1441 * 721;
    Geoid->GeoidHeightBuffer = nullptr;
    Geoid->Geoid_Initialized = 0;
    Geoid->UseGeoid = MAG_USE_GEOID;
    return 1;
}

// Sets the degrees without resizing anything, so the model's arrays must already be large enough
// for nMax.
void MAG_AssignHeaderValues(MAGtype_MagneticModel* model, const MAGtype_ModelHeader* values) {
    model->epoch = values->epoch;
    model->EditionDate = values->EditionDate;
    model->CoefficientFileEndDate = values->CoefficientFileEndDate;
    model->nMax = values->nMax;
    model->nMaxSecVar = values->nMaxSecVar;
    model->SecularVariationUsed = values->nMaxSecVar > 0 ? 1 : 0;
}

// Both models need room up to degree nMax. Secular terms are copied for degrees within both
// limits, and higher ones in Assignee keep their values. The header fields, including the degrees,
// are not touched.
void MAG_AssignMagneticModelCoeffs(MAGtype_MagneticModel* Assignee,
                                   const MAGtype_MagneticModel* Source, int nMax, int nMaxSecVar) {
    for (int n = 1; n <= nMax; n++) {
        for (int m = 0; m <= n; m++) {
            const int index = n * (n + 1) / 2 + m;
            if (n <= nMaxSecVar) {
                Assignee->Secular_Var_Coeff_G[index] = Source->Secular_Var_Coeff_G[index];
                Assignee->Secular_Var_Coeff_H[index] = Source->Secular_Var_Coeff_H[index];
            }
            Assignee->Main_Field_Coeff_G[index] = Source->Main_Field_Coeff_G[index];
            Assignee->Main_Field_Coeff_H[index] = Source->Main_Field_Coeff_H[index];
        }
    }
}

// UserDate.DecimalYear must be filled beforehand. Results are computed from the unchanged source
// model, so repeated calls with a separate target do not accumulate; passing one model as both
// would.
void MAG_TimelyModifyMagneticModel(MAGtype_Date UserDate,
                                   const MAGtype_MagneticModel* MagneticModel,
                                   MAGtype_MagneticModel* TimedMagneticModel) {
    TimedMagneticModel->EditionDate = MagneticModel->EditionDate;
    TimedMagneticModel->epoch = MagneticModel->epoch;
    TimedMagneticModel->CoefficientFileEndDate = MagneticModel->CoefficientFileEndDate;
    TimedMagneticModel->nMax = MagneticModel->nMax;
    TimedMagneticModel->nMaxSecVar = MagneticModel->nMaxSecVar;
    const int a = TimedMagneticModel->nMaxSecVar;
    // For degree 12 this is 12 * 13 / 2 + 12 = 90, the index of (12, 12). For degree 0 it is 0,
    // and since the loop starts at index 1 no term is moved.
    const int b = a * (a + 1) / 2 + a; // the last index the secular variation covers
    // Negative for a date before the epoch, which extrapolates backwards.
    const double years = UserDate.DecimalYear - MagneticModel->epoch;
    for (int n = 1; n <= MagneticModel->nMax; n++) {
        for (int m = 0; m <= n; m++) {
            const int index = n * (n + 1) / 2 + m;
            if (index <= b) {
                // Linear drift: a coefficient of 100 with a rate of -4 becomes 90 after 2.5 years.
                TimedMagneticModel->Main_Field_Coeff_H[index] =
                    MagneticModel->Main_Field_Coeff_H[index] +
                    years * MagneticModel->Secular_Var_Coeff_H[index];
                TimedMagneticModel->Main_Field_Coeff_G[index] =
                    MagneticModel->Main_Field_Coeff_G[index] +
                    years * MagneticModel->Secular_Var_Coeff_G[index];
                // The rates stay as they are because the drift is linear; they are needed for the
                // secular variation at the new date.
                TimedMagneticModel->Secular_Var_Coeff_H[index] =
                    MagneticModel->Secular_Var_Coeff_H[index];
                TimedMagneticModel->Secular_Var_Coeff_G[index] =
                    MagneticModel->Secular_Var_Coeff_G[index];
            } else {
                // Degrees without a rate keep their epoch value.
                TimedMagneticModel->Main_Field_Coeff_H[index] =
                    MagneticModel->Main_Field_Coeff_H[index];
                TimedMagneticModel->Main_Field_Coeff_G[index] =
                    MagneticModel->Main_Field_Coeff_G[index];
            }
        }
    }
}

// Infinities give 0; only NaN gives 1.
int MAG_isNaN(double d) {
    return std::isnan(d) ? 1 : 0;
}

// Hands the code back without printing or storing it, so a caller that returns MAG_Error(0)
// returns 0.
int MAG_Error(int control) {
    return control;
}

} // namespace QTX::geomagnetic
