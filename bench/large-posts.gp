# Large-post times against post size, from the benchmark's data file:
# size in MiB, SealForm seconds, sha256sum seconds.
#   gnuplot -e "datafile='large-posts.dat'; outfile='large-posts.png'" large-posts.gp
set terminal pngcairo size 800,560 font "DejaVu Sans,11"
set output outfile
set title "Large posts: time against size (medians; log-log, so linear growth is a slope of 1)"
set xlabel "post size (MiB)"
set ylabel "time (s)"
set logscale xy 2
set format y "%g"
set key top left
set grid
plot datafile using 1:2 with linespoints lw 2 pt 7 title "SealForm", \
     datafile using 1:3 with linespoints lw 2 pt 5 title "sha256sum (every byte hashed once)", \
     datafile using 1:(4 * $3) with lines dt 2 lc rgb "gray40" title "4 x sha256sum (the goal)"
