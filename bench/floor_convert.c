/* The least work a "JPEG in, half size, JPEG q90 out" conversion can do:
 * libjpeg-turbo decodes two rows, a 2x2 box averages them into one and the
 * encoder takes that row at once. Nothing else: no picture in memory, no
 * filter, no colour handling. convert_bench.sh times it as the floor.
 *
 * usage: floor_convert OUTDIR FILE...   (writes OUTDIR/<name of FILE>)
 */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>

struct Failure {
    struct jpeg_error_mgr mgr;
    jmp_buf jump;
};

static void fail(j_common_ptr c)
{
    (*c->err->output_message)(c);
    longjmp(((struct Failure*)c->err)->jump, 1);
}

/* Output column x averages input columns 2x and 2x+1; an odd last column pairs with itself. */
static void halveRows(const JSAMPLE* a, const JSAMPLE* b, JSAMPLE* out, JDIMENSION inWidth, JDIMENSION outWidth)
{
    for (JDIMENSION x = 0; x < outWidth; ++x) {
        const JDIMENSION l = 2 * x * 3;
        const JDIMENSION r = (2 * x + 1 < inWidth ? 2 * x + 1 : 2 * x) * 3;
        for (int k = 0; k < 3; ++k)
            out[x * 3 + k] = (JSAMPLE)((a[l + k] + a[r + k] + b[l + k] + b[r + k] + 2) >> 2);
    }
}

static int convertOne(const char* inPath, const char* outPath)
{
    struct jpeg_decompress_struct d;
    struct jpeg_compress_struct c;
    struct Failure err;   /* shared: either side's error ends this file */
    FILE* volatile in = NULL;
    FILE* volatile out = NULL;
    JSAMPLE* volatile rows = NULL;
    volatile int ok = 0, dMade = 0, cMade = 0;

    d.err = c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = fail;
    if (setjmp(err.jump))
        goto done;

    in = fopen(inPath, "rb");
    out = fopen(outPath, "wb");
    if (!in || !out) {
        perror(in ? outPath : inPath);
        goto done;
    }
    jpeg_create_decompress(&d);
    dMade = 1;
    jpeg_stdio_src(&d, in);
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);

    const JDIMENSION inW = d.output_width, inH = d.output_height;
    const JDIMENSION outW = (inW + 1) / 2, outH = (inH + 1) / 2;
    rows = malloc((size_t)inW * 3 * 2 + (size_t)outW * 3);
    if (!rows) {
        fprintf(stderr, "%s: out of memory\n", inPath);
        goto done;
    }
    JSAMPLE* a = rows;
    JSAMPLE* b = rows + (size_t)inW * 3;
    JSAMPLE* half = rows + (size_t)inW * 3 * 2;

    jpeg_create_compress(&c);
    cMade = 1;
    jpeg_stdio_dest(&c, out);
    c.image_width = outW;
    c.image_height = outH;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);   /* YCbCr 4:2:0, integer DCT, standard Huffman tables */
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);

    for (JDIMENSION y = 0; y < outH; ++y) {
        jpeg_read_scanlines(&d, &a, 1);
        if (d.output_scanline < inH)
            jpeg_read_scanlines(&d, &b, 1);
        else
            memcpy(b, a, (size_t)inW * 3);   /* odd last row pairs with itself */
        halveRows(a, b, half, inW, outW);
        jpeg_write_scanlines(&c, &half, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_finish_decompress(&d);
    ok = 1;

done:
    if (cMade)
        jpeg_destroy_compress(&c);
    if (dMade)
        jpeg_destroy_decompress(&d);
    free(rows);
    if (in)
        fclose(in);
    if (out && fclose(out) != 0)
        ok = 0;
    return ok;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUTDIR FILE...\n", argv[0]);
        return 2;
    }
    int failed = 0;
    for (int i = 2; i < argc; ++i) {
        const char* slash = strrchr(argv[i], '/');
        const char* name = slash ? slash + 1 : argv[i];
        size_t len = strlen(argv[1]) + strlen(name) + 2;
        char* outPath = malloc(len);
        if (!outPath)
            return 1;
        snprintf(outPath, len, "%s/%s", argv[1], name);
        if (!convertOne(argv[i], outPath)) {
            fprintf(stderr, "%s: failed\n", argv[i]);
            failed = 1;
        }
        free(outPath);
    }
    return failed;
}
