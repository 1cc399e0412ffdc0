// The program of a layer check: it runs nothing; linking it is the check.
int main()
{
    return 0;
}
