// The t tail and the incomplete beta function behind it, against values
// computed independently at high precision, closed forms and identities.
#include "plugins/student_t.h"

#include <gtest/gtest.h>

#include <math.h>

using namespace morvane;

namespace {

struct tail_case {
    double df, t;
    long double upper;  // P(T >= t) with df degrees of freedom; long double holds the least
};

// P(T >= t) to 20 significant digits, from mpmath 1.2.1 (Debian's
// python3-mpmath) at 120 digits:
//   upper(t, df) = betainc(df/2, 1/2, 0, df/(df + t^2), regularized=True)/2
//   for t > 0, 1 - upper(-t, df) for t < 0, 1/2 at 0.
// Each value was checked against two other evaluations to 1e-60: the Euler
// form x^a (1-x)^b / (a B(a, b)) 2F1(a + b, 1; a + 1; x), and the closed forms
// 1/2 - atan(t)/pi for df 1 and (1 - t/sqrt(t^2 + 2))/2 for df 2; and for
// |t| <= 10 against the integral of the density, by mpmath's quad, to 1e-25.
const tail_case kTails[] = {
    // df 1
    {1, -5, 9.3716704181099881619e-1},
    {1, -2, 8.5241638234956672582e-1},
    {1, -1, 7.5e-1},
    {1, -0.5, 6.4758361765043327418e-1},
    {1, -0.01, 5.0318299276490825515e-1},
    {1, 0, 5.0e-1},
    {1, 0.01, 4.9681700723509174485e-1},
    {1, 0.1, 4.6827448256944643049e-1},
    {1, 0.5, 3.5241638234956672582e-1},
    {1, 1, 2.5e-1},
    {1, 1.5, 1.8716704181099881619e-1},
    {1, 2, 1.4758361765043327418e-1},
    {1, 2.5, 1.2111894159084339872e-1},
    {1, 3, 1.0241638234956672582e-1},
    {1, 4, 7.7979130377369325461e-2},
    {1, 5, 6.2832958189001183814e-2},
    {1, 7, 4.5167235300866548351e-2},
    {1, 10, 3.1725517430553569515e-2},
    {1, 15, 2.1189304634946412194e-2},
    {1, 20, 1.5902251256176375182e-2},
    {1, 30, 1.0606402405535423415e-2},
    {1, 40, 7.9560899120258133183e-3},

    // df 2
    {2, -5, 9.8112522432468813709e-1},
    {2, -2, 9.0824829046386301637e-1},
    {2, -1, 7.8867513459481288225e-1},
    {2, -0.5, 6.6666666666666666667e-1},
    {2, -0.01, 5.0353544552089951424e-1},
    {2, 0, 5.0e-1},
    {2, 0.01, 4.9646455447910048576e-1},
    {2, 0.1, 4.6473271920707008656e-1},
    {2, 0.5, 3.3333333333333333333e-1},
    {2, 1, 2.1132486540518711775e-1},
    {2, 1.5, 1.3619656244550053972e-1},
    {2, 2, 9.1751709536136983634e-2},
    {2, 2.5, 6.4805860110755404557e-2},
    {2, 3, 4.773298313335456603e-2},
    {2, 4, 2.8595479208968317066e-2},
    {2, 5, 1.8874775675311862909e-2},
    {2, 7, 9.9019705901965687647e-3},
    {2, 10, 4.9262285116628454234e-3},
    {2, 15, 2.207516300021025921e-3},
    {2, 20, 1.2453319461835484886e-3},
    {2, 30, 5.5463134097982945636e-4},
    {2, 40, 3.1220733609237031875e-4},

    // df 5
    {5, -5, 9.9794764200997333879e-1},
    {5, -2, 9.4903026058507082188e-1},
    {5, -1, 8.183912661754386872e-1},
    {5, -0.5, 6.8085056417953549665e-1},
    {5, -0.01, 5.0379599097870904854e-1},
    {5, 0, 5.0e-1},
    {5, 0.01, 4.9620400902129095146e-1},
    {5, 0.1, 4.6211507057733018723e-1},
    {5, 0.5, 3.1914943582046450335e-1},
    {5, 1, 1.816087338245613128e-1},
    {5, 1.5, 9.6951840121236716066e-2},
    {5, 2, 5.0969739414929178123e-2},
    {5, 2.5, 2.7245049671188120558e-2},
    {5, 3, 1.5049623948731286924e-2},
    {5, 4, 5.1617077404157269022e-3},
    {5, 5, 2.0523579900266612103e-3},
    {5, 7, 4.5837375719920217136e-4},
    {5, 10, 8.5473787871481795353e-5},
    {5, 15, 1.1922193660597810789e-5},
    {5, 20, 2.8877581866120860461e-6},
    {5, 30, 3.859324310248025993e-7},
    {5, 40, 9.2059810858864771776e-8},

    // df 30
    {30, -5, 9.999883516572664961e-1},
    {30, -2, 9.7268747751850844804e-1},
    {30, -1, 8.3734569228698505438e-1},
    {30, -0.5, 6.8963849755743635702e-1},
    {30, -0.01, 5.0395625371341115166e-1},
    {30, 0, 5.0e-1},
    {30, 0.01, 4.9604374628658884834e-1},
    {30, 0.1, 4.6050480589513557804e-1},
    {30, 0.5, 3.1036150244256364298e-1},
    {30, 1, 1.6265430771301494562e-1},
    {30, 1.5, 7.2032964564323000651e-2},
    {30, 2, 2.731252248149155196e-2},
    {30, 2.5, 9.0578245340333470509e-3},
    {30, 3, 2.6949820328259733064e-3},
    {30, 4, 1.9092281804187842162e-4},
    {30, 5, 1.1648342733503897566e-5},
    {30, 7, 4.4349793336103215849e-8},
    {30, 10, 2.2876257041148065963e-11},
    {30, 15, 8.7666482787424240046e-16},
    {30, 20, 3.3745418328856432006e-19},
    {30, 30, 3.1258958153044439765e-24},
    {30, 40, 6.8630225972032013936e-28},

    // df 1000
    {1000, -5, 9.9999966163718176757e-1},
    {1000, -2, 9.7711482675337417998e-1},
    {1000, -1, 8.4122379095766384646e-1},
    {1000, -0.5, 6.9140745958306259268e-1},
    {1000, -0.01, 5.0398835903390635552e-1},
    {1000, 0, 5.0e-1},
    {1000, 0.01, 4.9601164096609364448e-1},
    {1000, 0.1, 4.6018218451180206556e-1},
    {1000, 0.5, 3.0859254041693740732e-1},
    {1000, 1, 1.5877620904233615354e-1},
    {1000, 1.5, 6.6965019411043086054e-2},
    {1000, 2, 2.2885173246625820024e-2},
    {1000, 2.5, 6.2892839005453984049e-3},
    {1000, 3, 1.3833545221190962321e-3},
    {1000, 4, 3.4004959604390788799e-5},
    {1000, 5, 3.3836281823243151909e-7},
    {1000, 7, 2.3437512833857114226e-12},
    {1000, 10, 8.3353514793000331542e-23},
    {1000, 15, 2.5051194684978245214e-46},
    {1000, 20, 2.0311442497623856569e-75},
    {1000, 30, 7.6873437220217411056e-142},
    {1000, 40, 5.2394260775866804698e-210},

    // df 100000
    {100000, -5, 9.9999971286491606792e-1},
    {100000, -2, 9.7724851827124676838e-1},
    {100000, -1, 8.4134353621794499197e-1},
    {100000, -0.5, 6.9146191117279098053e-1},
    {100000, -0.01, 5.0398934634058842177e-1},
    {100000, 0, 5.0e-1},
    {100000, 0.01, 4.9601065365941157823e-1},
    {100000, 0.1, 4.6017226295336311097e-1},
    {100000, 0.5, 3.0853808882720901947e-1},
    {100000, 1, 1.5865646378205500803e-1},
    {100000, 1.5, 6.6808779761415299327e-2},
    {100000, 2, 2.2751481728753231625e-2},
    {100000, 2.5, 6.210459596279522691e-3},
    {100000, 3, 1.350230442032359595e-3},
    {100000, 4, 3.1693998778597669602e-5},
    {100000, 5, 2.8713508393208364266e-7},
    {100000, 7, 1.2878278339079916407e-12},
    {100000, 10, 7.816507650103639002e-24},
    {100000, 15, 4.1701382767342548216e-51},
    {100000, 20, 4.1117469553271810757e-89},
    {100000, 30, 3.6892684361111168436e-197},
    {100000, 40, 2.0731343228002414848e-347L},
};

} // namespace

// Relative 1e-12 wherever the tail is above 1e-300. Below that (t 40 with
// 100,000 degrees of freedom, 2.07e-347) a double cannot hold it: 0 or a
// subnormal value, never more.
TEST(StudentT, UpperTailAgainstReferenceValues)
{
    for (const tail_case &c : kTails) {
        SCOPED_TRACE("df " + std::to_string(c.df) + " t " + std::to_string(c.t));
        const double p = student_t_upper(c.t, c.df), upper = (double)c.upper;
        if (c.upper > 1e-300L) {
            EXPECT_NEAR(p, upper, 1e-12 * upper);
        } else {
            EXPECT_TRUE(p >= 0 && p < 1e-300) << p;
        }
    }
}

// The two tails of a value and of its negative sum to 1; t = 0 is the
// median; the infinite ends are certain; NaN and a degree of freedom that is
// not positive have no answer.
TEST(StudentT, SymmetryAndEnds)
{
    for (double df : {1.0, 3.0, 17.0, 250.0, 4e4})
        for (double t : {0.001, 0.3, 1.0, 2.7, 9.0}) {
            SCOPED_TRACE("df " + std::to_string(df) + " t " + std::to_string(t));
            EXPECT_NEAR(student_t_upper(t, df) + student_t_upper(-t, df), 1.0, 1e-15);
            EXPECT_LT(student_t_upper(t, df), 0.5);
        }
    EXPECT_EQ(student_t_upper(0.0, 7), 0.5);
    EXPECT_EQ(student_t_upper(-0.0, 7), 0.5);
    EXPECT_EQ(student_t_upper(INFINITY, 7), 0.0);
    EXPECT_EQ(student_t_upper(-INFINITY, 7), 1.0);
    EXPECT_TRUE(isnan(student_t_upper(NAN, 7)));
    EXPECT_TRUE(isnan(student_t_upper(1.0, 0)));
    EXPECT_TRUE(isnan(student_t_upper(1.0, -3)));
    EXPECT_TRUE(isnan(student_t_upper(1.0, NAN)));
    // A t so large that t^2 overflows: the Cauchy tail is still 1/(pi t).
    EXPECT_NEAR(student_t_upper(1e160, 1), 1 / (M_PI * 1e160), 1e-12 / (M_PI * 1e160));
}

// With a billion degrees of freedom the t tail is the normal tail plus
// phi(t) (t^3 + t) / (4 df), up to terms in 1/df^2 (far below 1e-12 here):
// an independent check through libm's erfc that the continued fraction
// converges for the huge counts that large cohorts give.
TEST(StudentT, ManyDegreesOfFreedomApproachTheNormalTail)
{
    const double df = 1e9;
    for (double t : {0.5, 1.0, 3.0, 6.0, -2.0}) {
        SCOPED_TRACE("t " + std::to_string(t));
        const double phi = exp(-t * t / 2) / sqrt(2 * M_PI);
        const double expected = 0.5 * erfc(t / sqrt(2.0)) + phi * (t * t * t + t) / (4 * df);
        EXPECT_NEAR(student_t_upper(t, df), expected, 1e-12 * expected);
    }
}

// Closed forms, on both sides of the continued fraction's switch point:
// I_x(a, 1) = x^a, I_x(1, b) = 1 - (1 - x)^b, I_x(1/2, 1/2) =
// (2/pi) asin(sqrt(x)), and for whole a and b the binomial tail
// I_x(a, b) = P(Binomial(a + b - 1, x) >= a), summed here in long double.
// I_{1/2}(a, a) = 1/2 by symmetry; with both parameters large the front
// factor loses about log10(2a) digits, so the bound grows with a.
TEST(IncompleteBeta, ClosedForms)
{
    for (double x : {1e-6, 0.01, 0.2, 0.5, 0.7, 0.99, 0.999999}) {
        const double y = 1 - x;
        for (double a : {0.5, 1.0, 3.5, 40.0, 2000.0, 1e5}) {
            SCOPED_TRACE("x " + std::to_string(x) + " a " + std::to_string(a));
            const double xa = pow(x, a);
            if (xa > 1e-290) {
                EXPECT_NEAR(incomplete_beta(a, 1, x, y), xa, 1e-13 * xa);
            }
            const double one_minus = -expm1(a * log1p(-x));  // 1 - (1 - x)^a
            EXPECT_NEAR(incomplete_beta(1, a, x, y), one_minus, 1e-13 * one_minus);
        }
        // asin near 1 loses digits: near x = 1 through 1 - (2/pi) asin(sqrt(y)).
        const double arcsine = x < 0.5 ? 2 / M_PI * asin(sqrt(x)) : 1 - 2 / M_PI * asin(sqrt(y));
        EXPECT_NEAR(incomplete_beta(0.5, 0.5, x, y), arcsine, 1e-14 * arcsine) << x;
        for (int a : {2, 3, 5, 10}) {
            for (int b : {2, 4, 7}) {
                const int n = a + b - 1;
                long double tail = 0, choose = 1;  // choose = C(n, j)
                for (int j = 0; j <= n; j++) {
                    if (j >= a) tail += choose * powl(x, j) * powl(1 - (long double)x, n - j);
                    choose = choose * (n - j) / (j + 1);
                }
                EXPECT_NEAR(incomplete_beta(a, b, x, y), (double)tail, 1e-13 * (double)tail)
                    << "x " << x << " a " << a << " b " << b;
            }
        }
    }
    for (double a : {0.5, 3.0, 40.0, 2000.0, 1e5})
        EXPECT_NEAR(incomplete_beta(a, a, 0.5, 0.5), 0.5, 1e-15 * (10 + 2 * a)) << a;
}

TEST(IncompleteBeta, EndsAndDomain)
{
    EXPECT_EQ(incomplete_beta(2.5, 0.5, 0, 1), 0.0);
    EXPECT_EQ(incomplete_beta(2.5, 0.5, 1, 0), 1.0);
    EXPECT_TRUE(isnan(incomplete_beta(0, 0.5, 0.5, 0.5)));
    EXPECT_TRUE(isnan(incomplete_beta(2, -1, 0.5, 0.5)));
    EXPECT_TRUE(isnan(incomplete_beta(2, 1, -0.1, 1.1)));
    EXPECT_TRUE(isnan(incomplete_beta(2, 1, NAN, 0.5)));
    EXPECT_TRUE(isnan(incomplete_beta(NAN, 1, 0.5, 0.5)));
}

// ln B(a, b) against lgamma where lgamma is exact enough (small arguments),
// and against B(a, 1/2) = Gamma(a) Gamma(1/2) / Gamma(a + 1/2) for large a,
// where ln Gamma(a) - ln Gamma(a + 1/2) = -ln(a)/2 + 1/(8a) - 1/(192 a^3) +
// O(a^-5): lgamma of each would lose digits to their size.
TEST(IncompleteBeta, LogBeta)
{
    for (double a : {0.5, 1.0, 2.5, 9.0})
        for (double b : {0.5, 3.0, 7.5})
            EXPECT_NEAR(log_beta(a, b), lgamma(a) + lgamma(b) - lgamma(a + b), 1e-14) << a << " " << b;
    for (double a : {1e4, 5e4, 1e6, 1e9}) {
        const double expected = lgamma(0.5) - 0.5 * log(a) + 1 / (8 * a) - 1 / (192 * a * a * a);
        EXPECT_NEAR(log_beta(a, 0.5), expected, 1e-15 * fabs(expected) + 1e-16) << a;
        EXPECT_EQ(log_beta(a, 0.5), log_beta(0.5, a));
    }
    // Both 10 or more: against lgamma at a size where its digits suffice.
    EXPECT_NEAR(log_beta(12.0, 30.0), lgamma(12.0) + lgamma(30.0) - lgamma(42.0), 1e-12);
}
