// Render targets over image surfaces: shapes, clips, transforms, brushes,
// bitmaps, DPI and the frame's result codes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "pixels.h"
#include "platform/d2d.h"

namespace {

// Ties a surface to the render target that draws on it. Width and height are in pixels, while
// drawing coordinates scale with the DPI. The destructor lets go of the target before the surface
// underneath it, and pixels must be read while the canvas is alive.
struct Canvas {
    cairo_surface_t* surface = nullptr;
    ID2D1RenderTarget* target = nullptr;
    Canvas(int width, int height, FLOAT dpi = 96.0f) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        EXPECT_EQ(PlatformD2D_CreateSurfaceRenderTarget(surface, dpi, &target), S_OK);
    }
    ~Canvas() {
        if (target) target->Release();
        cairo_surface_destroy(surface);
    }
};

// The caller owns the brush and must release it.
ID2D1SolidColorBrush* MakeBrush(ID2D1RenderTarget* target, D2D1_COLOR_F color) {
    ID2D1SolidColorBrush* brush = nullptr;
    EXPECT_EQ(target->CreateSolidColorBrush(color, &brush), S_OK);
    return brush;
}

}  // namespace

// One frame of shapes, recoloured brushes, a clip and a transform, saved as a
// PNG image and checked on the image read back.
TEST(RenderTarget, ShapesClipsAndRecolouredBrushesLandOnTheSavedImage) {
    Canvas c(120, 80);
    ID2D1RenderTarget* rt = c.target;
    ID2D1SolidColorBrush* brush = MakeBrush(rt, D2D1::ColorF(1, 0, 0));

    rt->BeginDraw();
    rt->Clear(D2D1::ColorF(D2D1::ColorF::White));
    rt->FillRectangle(D2D1::RectF(10, 10, 30, 30), brush);
    brush->SetColor(D2D1::ColorF(0, 0, 1));  // recolouring changes later draws only
    rt->FillRectangle(D2D1::RectF(40, 10, 60, 30), brush);
    brush->SetColor(D2D1::ColorF(0, 1, 0));
    // The fill below spans 0..120 by 35..80, but only 0..50 by 40..60 may turn green. The cases at
    // (25,39), (55,50) and (25,60) probe just outside three sides of the clip.
    rt->PushAxisAlignedClip(D2D1::RectF(0, 40, 50, 60), D2D1_ANTIALIAS_MODE_PER_PRIMITIVE);
    rt->FillRectangle(D2D1::RectF(0, 35, 120, 80), brush);  // only the clipped part lands
    rt->PopAxisAlignedClip();
    rt->SetTransform(D2D1::Matrix3x2F::Translation(70, 10));
    brush->SetColor(D2D1::ColorF(0, 0, 0));
    rt->FillRectangle(D2D1::RectF(0, 0, 10, 10), brush);  // lands at (70..80, 10..20)
    rt->SetTransform(D2D1::Matrix3x2F::Identity());
    // A stroke of width 1 centred on 90.5 covers 90 to 91, exactly one pixel column. On whole
    // coordinates it would straddle two columns and antialiasing would leave grey instead of
    // black.
    rt->DrawRectangle(D2D1::RectF(90.5f, 40.5f, 110.5f, 60.5f), brush, 1.0f);  // one-pixel outline
    rt->DrawLine(D2D1::Point2F(0, 70.5f), D2D1::Point2F(120, 70.5f), brush, 1.0f);
    ASSERT_EQ(rt->EndDraw(), S_OK);
    brush->Release();

    // The process id keeps test processes running at the same time from overwriting each other's
    // image.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("tamborix_render_target_shapes_" + std::to_string(::getpid()) + ".png"))
                           .string();
    ASSERT_EQ(cairo_surface_write_to_png(c.surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_t* saved = cairo_image_surface_create_from_png(path.c_str());
    ASSERT_EQ(cairo_surface_status(saved), CAIRO_STATUS_SUCCESS);
    // The image is already in memory, so the file can go before the checks, and a failed check
    // leaves nothing behind.
    std::filesystem::remove(path);

    struct Case {
        int x, y;
        Pixel expected;
    };
    // Right and bottom edges are exclusive: a rectangle from 10 to 30 fills pixels 10 to 29, so
    // (30,20) stays white just as (9,20) does.
    const Case cases[] = {
        {20, 20, kRed},   {9, 20, kWhite},   {30, 20, kWhite},  {50, 20, kBlue},   // rects and their edges
        {25, 50, kGreen}, {25, 39, kWhite},  {55, 50, kWhite},  {25, 60, kWhite},  // clipped fill
        {75, 15, kBlack}, {69, 15, kWhite},  {5, 5, kWhite},                      // translated fill
        {90, 50, kBlack}, {110, 50, kBlack}, {100, 40, kBlack}, {100, 50, kWhite}, {91, 50, kWhite},  // outline only
        {60, 70, kBlack}, {60, 69, kWhite},  {60, 71, kWhite},                    // hairline
    };
    for (const Case& k : cases)
        EXPECT_EQ(PixelAt(saved, k.x, k.y), k.expected) << "at " << k.x << "," << k.y;
    cairo_surface_destroy(saved);
}

// At 192 DPI one unit is two pixels, so the surface of 100 pixels measures 50 units. Drawing calls
// take units, while PixelAt takes pixels.
TEST(RenderTarget, DrawsInDipsScaledByDpiAndNestsClips) {
    Canvas c(100, 100, 192.0f);
    ID2D1RenderTarget* rt = c.target;
    D2D1_SIZE_F size = rt->GetSize();
    EXPECT_FLOAT_EQ(size.width, 50.0f);
    EXPECT_EQ(rt->GetPixelSize().width, 100u);
    ID2D1SolidColorBrush* brush = MakeBrush(rt, D2D1::ColorF(1, 0, 0));
    rt->BeginDraw();
    rt->Clear(D2D1::ColorF(1, 1, 1));
    rt->FillRectangle(D2D1::RectF(5, 5, 10, 10), brush);  // pixels 10..20
    rt->PushAxisAlignedClip(D2D1::RectF(20, 20, 40, 40), D2D1_ANTIALIAS_MODE_ALIASED);
    // Clips 20..40 and 30..50 overlap in 30..40, which is pixels 60..80. Pixel (50,50) lies only
    // in the outer clip and (85,70) only in the inner one, so both must stay white.
    rt->PushAxisAlignedClip(D2D1::RectF(30, 30, 50, 50), D2D1_ANTIALIAS_MODE_ALIASED);
    rt->Clear(D2D1::ColorF(0, 0, 1));  // clears only the intersection (60..80 pixels)
    rt->PopAxisAlignedClip();
    rt->PopAxisAlignedClip();
    ASSERT_EQ(rt->EndDraw(), S_OK);
    brush->Release();

    EXPECT_EQ(PixelAt(c.surface, 15, 15), kRed);
    EXPECT_EQ(PixelAt(c.surface, 21, 15), kWhite);
    EXPECT_EQ(PixelAt(c.surface, 70, 70), kBlue);
    EXPECT_EQ(PixelAt(c.surface, 50, 50), kWhite);
    EXPECT_EQ(PixelAt(c.surface, 85, 70), kWhite);
}

TEST(RenderTarget, RoundedRectanglesEllipsesGradientsAndBitmapsWithOpacity) {
    Canvas c(200, 100);
    ID2D1RenderTarget* rt = c.target;
    ID2D1SolidColorBrush* brush = MakeBrush(rt, D2D1::ColorF(0, 0, 0));
    // Red runs to blue from x = 100 to x = 200, giving about (128,0,127) in the middle. Pixel
    // centres lie half a pixel in, so even the end pixels are slightly mixed, hence the tolerance
    // of 3.
    D2D1_GRADIENT_STOP stops[] = {{0.0f, D2D1::ColorF(1, 0, 0)}, {1.0f, D2D1::ColorF(0, 0, 1)}};
    ID2D1GradientStopCollection* collection = nullptr;
    ASSERT_EQ(rt->CreateGradientStopCollection(stops, 2, D2D1_GAMMA_2_2, D2D1_EXTEND_MODE_CLAMP, &collection), S_OK);
    ID2D1LinearGradientBrush* gradient = nullptr;
    ASSERT_EQ(rt->CreateLinearGradientBrush(
                  D2D1::LinearGradientBrushProperties(D2D1::Point2F(100, 0), D2D1::Point2F(200, 0)), collection,
                  &gradient),
              S_OK);
    collection->Release();  // the brush keeps its own reference
    const uint32_t red[4] = {0xFFFF0000u, 0xFFFF0000u, 0xFFFF0000u, 0xFFFF0000u};
    ID2D1Bitmap* bitmap = nullptr;
    // The pitch of 8 bytes is two pixels of four bytes each.
    ASSERT_EQ(rt->CreateBitmap(D2D1::SizeU(2, 2), red, 8,
                               D2D1::BitmapProperties(D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM,
                                                                        D2D1_ALPHA_MODE_PREMULTIPLIED)),
                               &bitmap),
              S_OK);

    rt->BeginDraw();
    rt->Clear(D2D1::ColorF(1, 1, 1));
    rt->FillRoundedRectangle(D2D1::RoundedRect(D2D1::RectF(0, 0, 40, 40), 10, 10), brush);
    rt->FillEllipse(D2D1::Ellipse(D2D1::Point2F(70, 20), 20, 10), brush);
    rt->FillRectangle(D2D1::RectF(100, 0, 200, 40), gradient);
    // Red at half opacity over white keeps red at 255 and leaves green and blue at 127.5, so
    // (255,128,128) is checked with a tolerance of 1 for rounding.
    rt->DrawBitmap(bitmap, D2D1::RectF(0, 60, 40, 100), 0.5f);
    ASSERT_EQ(rt->EndDraw(), S_OK);

    // The centre of this pixel is about 12 units from the corner's arc centre at (10,10), beyond
    // the radius of 10.
    EXPECT_EQ(PixelAt(c.surface, 1, 1), kWhite);   // rounded corner left out
    EXPECT_EQ(PixelAt(c.surface, 20, 1), kBlack);  // straight edge filled
    EXPECT_EQ(PixelAt(c.surface, 70, 20), kBlack);
    // The ellipse spans 50..90 by 10..30. With its radii swapped, this pixel would be black and
    // the one at (52,20) white, so the pair fixes which radius is which.
    EXPECT_EQ(PixelAt(c.surface, 70, 3), kWhite);   // above the flat ellipse
    EXPECT_EQ(PixelAt(c.surface, 52, 20), kBlack);  // inside its long axis
    EXPECT_TRUE(Near(PixelAt(c.surface, 100, 20), kRed, 3)) << PixelAt(c.surface, 100, 20);
    EXPECT_TRUE(Near(PixelAt(c.surface, 150, 20), {128, 0, 127, 255}, 3)) << PixelAt(c.surface, 150, 20);
    EXPECT_TRUE(Near(PixelAt(c.surface, 199, 20), kBlue, 3)) << PixelAt(c.surface, 199, 20);
    EXPECT_TRUE(Near(PixelAt(c.surface, 20, 80), {255, 128, 128, 255}, 1)) << PixelAt(c.surface, 20, 80);
    EXPECT_EQ(PixelAt(c.surface, 45, 80), kWhite);

    bitmap->Release();
    gradient->Release();
    brush->Release();
}

// One target goes through all the frames, so each result also shows that the error of the frame
// before was not carried over. Mistakes made during a frame surface only in the result of EndDraw.
TEST(RenderTarget, FrameResultCodes) {
    Canvas c(10, 10);
    ID2D1RenderTarget* rt = c.target;
    EXPECT_EQ(rt->EndDraw(), D2DERR_WRONG_STATE);  // no frame begun

    rt->BeginDraw();
    rt->BeginDraw();  // a frame inside a frame
    EXPECT_EQ(rt->EndDraw(), D2DERR_WRONG_STATE);

    rt->BeginDraw();
    rt->PushAxisAlignedClip(D2D1::RectF(0, 0, 5, 5), D2D1_ANTIALIAS_MODE_ALIASED);
    EXPECT_EQ(rt->EndDraw(), D2DERR_PUSH_POP_UNBALANCED);

    rt->BeginDraw();
    EXPECT_EQ(rt->EndDraw(), S_OK);
}

TEST(RenderTarget, LostDeviceAsksForANewTargetUntilOneIsMade) {
    Canvas before(10, 10);
    PlatformD2D_LoseDevice();
    // Two frames are tried because reporting the loss once must not clear it: the old target keeps
    // failing.
    for (int frame = 0; frame < 2; ++frame) {
        before.target->BeginDraw();
        EXPECT_EQ(before.target->EndDraw(), D2DERR_RECREATE_TARGET);
    }
    // A target made after the loss works at once, although the old one still exists.
    Canvas after(10, 10);
    after.target->BeginDraw();
    EXPECT_EQ(after.target->EndDraw(), S_OK);
}
