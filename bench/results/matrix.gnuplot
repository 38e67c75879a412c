set terminal pngcairo size 1500,620 font 'DejaVu Sans,10'
set output 'matrix.png'
set multiplot layout 1,2 title 'Answer matrix on a loopback nginx: tavrinnode beside the floor (2 CPUs, AMD EPYC)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set grid ytics
set xtics rotate by -45 scale 0 font ',9'
set key top left
set ylabel 'instructions per exchange (callgrind, steady)'
set title 'Instructions per exchange'
plot 'matrix.dat' using 2:xtic(1) title 'tavrinnode' lc rgb '#1f5fbf', '' using 3 title 'floor' lc rgb '#2a9d3a'
set yrange [0.5:*]
set ylabel 'TCP connections in the cycle (N = 1000 relays; idle close: 100 hosts)'
set title 'Connections per cycle'
plot 'matrix.dat' using 4:xtic(1) title 'tavrinnode' lc rgb '#1f5fbf', '' using 5 title 'floor' lc rgb '#2a9d3a'
unset multiplot
