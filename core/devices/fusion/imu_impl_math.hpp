#pragma once

// The fusion code's small maths: scalars, short vectors of doubles, quaternions (w, x, y, z) and
// small row-major matrices. Stateless; every result lands in a caller-owned array. Functions
// with nothing to report return 0, those that can fail return -1 on failure.
namespace QTX::imu {

double epsilon();
double pi();
double deg_to_rad();
double rad_to_deg();
double absolute(double x);
double minimum(double a, double b);
double maximum(double a, double b);
double exponential(double x);
double square_root(double x);
double square_root_inv(double x);

int vv_copy(const double* src, double* dst, int n);
int vs_zero(double* v, int n);
int vs_fill(double* v, int n, double s);
int vs_mult(double* v, int n, double s);
int vs3_mult(double* v, double s);
int vv_add(const double* a, const double* b, int n, double* c);
int vv_sub(const double* a, const double* b, int n, double* c);
// y = x + h·dx: one explicit Euler step.
int vv_ode(const double* x, const double* dx, int n, double* y, double h);
int vv_equiv(const double* a, const double* b, int n);
double inner_product(const double* a, const double* b, int n);
double v3_inner_product(const double* a, const double* b);
double norm(const double* v, int n);
double v3_norm(const double* v);
// Returns the length divided out, or 0 (and a zero vector) when the vector is too short.
double normalize(double* v, int n);
// Returns the squared length divided out, or 0 (and a zero vector) when too short.
double v3_normalize(double* v);
// c = a × b; c must not be a or b.
int v3_cross(const double* a, const double* b, double* c);
double mean(const double* v, int n);
double standard_deviation(const double* v, int n);

int quat(double* q);
int qconj(double* q);
// r = p ⊗ q; r may be p or q.
int qmult(const double* p, const double* q, double* r);
// r = v rotated by q, that is the vector part of q ⊗ (0, v) ⊗ q*.
int qv_rotate(const double* q, const double* v, double* r);
int qunit(double* q);
// q = the shortest rotation taking unit direction a onto unit direction b; the identity when they
// are equal or opposite (result 1), else the result is the norm divided out.
double vv3_rotate(const double* a, const double* b, double* q);

// C (m×n) = A (m×k) · B (k×n), added to C's contents when accumulate is non-zero. C must not be
// A or B.
int axpy_prod(const double* A, const double* B, int m, int k, int n, int accumulate, double* C);
int mmult(const double* A, const double* B, int m, int k, int n, double* C);
// B (n×m) = Aᵀ; B must not be A.
int mtrans(const double* A, int m, int n, double* B);
int midentity(double* M, int rows, int cols);
int ms_diagonal(double* M, int rows, int cols, double s);
// Copies a block of rows × cols elements between matrices of the given row strides.
int mm_copy(const double* src, double* dst, int cols, int rows, int src_stride, int dst_stride);
double mdet_3x3(const double* M);
// In place; -1 (M unchanged) when singular.
int minv_3x3(double* M);
// Solves Aᵀx = b (A x = b for symmetric A) by Cramer's rule; -1 (x unchanged) when singular.
int solve_3x3(const double* A, const double* b, double* x);

} // namespace QTX::imu
